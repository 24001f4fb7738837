// A command built without the PostgreSQL client library: a server URI is
// refused before the run, in words that say why.
#include "store/store.hpp"

namespace quarnel::store {

std::unique_ptr<Store> open_server_store(const std::string&, Access, int) {
    throw StoreError(StoreError::not_built, "names a PostgreSQL server, and this quarnel was built without PostgreSQL support");
}

}  // namespace quarnel::store
