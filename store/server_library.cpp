#include "store/server_library.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "report/explanation.hpp"
#include "store/error.hpp"

// The client library's soname, as the build found it, and where an
// installed wheel keeps the object that brings its own copy (relative to
// the directory of the running command).
#ifndef QUARNEL_LIBPQ_SONAME
#define QUARNEL_LIBPQ_SONAME "libpq.so.5"
#endif
#ifndef QUARNEL_CLIENT_LINK
#define QUARNEL_CLIENT_LINK "../quarnel.client/libquarnel-pq.so"
#endif

namespace quarnel::store {

namespace {

struct Loaded {
    ClientLibrary table{};
    std::string error;  // empty once the table is complete
};

std::string loader_error() {
    const char* e = ::dlerror();
    return report::terminal_text(e ? e : "unknown error");
}

// The directory of the running command, from the kernel's own link (not
// argv[0], which a caller chooses); empty when it cannot be read.
std::string command_dir() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
    std::string path(buf, static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    path.resize(slash);
    return path;
}

// An installed wheel's command lives in quarnel.scripts/, moved there by
// the wheel's repair; beside that directory, quarnel.libs/ holds the
// repaired copies of libpq and its dependencies under names of the repair's
// making, and quarnel.client/ the linking object whose search path finds
// them.  A build from source has no such object beside its command, and
// uses the system's library, the one the build was made against.  Null, with the
// reason in `why`, when neither loads; `name` is the one loaded.
void* open_client(std::string& name, std::string& why) {
    std::string link_error;
    if (const std::string dir = command_dir(); !dir.empty()) {
        const std::string link = dir + "/" QUARNEL_CLIENT_LINK;
        struct stat st;
        if (::stat(link.c_str(), &st) == 0) {
            // RTLD_NOW: a library that cannot be bound in full is refused
            // here, not at its first call in the middle of a run.
            if (void* h = ::dlopen(link.c_str(), RTLD_NOW | RTLD_LOCAL)) {
                name = report::terminal_text(link);
                return h;
            }
            link_error = loader_error();
        }
    }
    if (void* h = ::dlopen(QUARNEL_LIBPQ_SONAME, RTLD_NOW | RTLD_LOCAL)) {
        name = QUARNEL_LIBPQ_SONAME;
        return h;
    }
    // The wheel's own copy, when there was one, is the one that should
    // have loaded: its failure says more than the system's absence.
    why = link_error.empty() ? loader_error() : link_error;
    return nullptr;
}

Loaded load() {
    Loaded out;
    // Never closed: it serves every connection to the end of the process.
    std::string library;
    void* h = open_client(library, out.error);
#define QUARNEL_PQ_RESOLVE(fn)                                                              \
    if (h && out.error.empty()) {                                                           \
        if (void* f = ::dlsym(h, #fn)) out.table.fn = reinterpret_cast<decltype(&::fn)>(f); \
        else out.error = library + " has no " #fn;                                          \
    }
    QUARNEL_PQ_FUNCTIONS(QUARNEL_PQ_RESOLVE)
#undef QUARNEL_PQ_RESOLVE
    if (!out.error.empty())
        out.error = "names a PostgreSQL server, and the PostgreSQL client library cannot be loaded: " + out.error;
    return out;
}

}  // namespace

const ClientLibrary& client_library() {
    // Initialised once, whichever thread comes first; the others wait.
    static const Loaded loaded = load();
    if (!loaded.error.empty()) throw StoreError(StoreError::cannot_open, loaded.error);
    return loaded.table;
}

}  // namespace quarnel::store
