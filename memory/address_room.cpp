/*
 * Maps inaccessible pages on construction; destruction unmaps them only if that succeeded.
 */
#include "memory/address_room.hpp"

#include <sys/mman.h>

#include "memory/plain.hpp"

namespace quarnel::memory {

AddressRoom::AddressRoom(std::size_t bytes) noexcept {
    if (bytes == 0 || plain(Trick::room)) return;
    void* at = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // MAP_FAILED is not null, so storing it would make held() true.
    if (at == MAP_FAILED) return;
    at_ = at;
    bytes_ = bytes;
}

AddressRoom::~AddressRoom() {
    if (at_) ::munmap(at_, bytes_);
}

}  // namespace quarnel::memory
