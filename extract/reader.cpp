#include "extract/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "extract/errors.hpp"
#include "extract/system.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quarnel::extract {

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) sys::close(fd);
    }
};

inline bool cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence starting at p[0] (lead byte
// >= 0x80), or 0.  The ranges are those of the interpreter's strict decoder:
// no overlong forms, no surrogates, nothing above U+10FFFF.
}  // namespace

std::size_t utf8_sequence_length(const unsigned char* p, std::size_t left) noexcept {
    unsigned char a = p[0];
    if (a >= 0xC2 && a <= 0xDF) return (left >= 2 && cont(p[1])) ? 2 : 0;
    if (a >= 0xE0 && a <= 0xEF) {
        if (left < 3) return 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (a == 0xE0) lo = 0xA0;
        if (a == 0xED) hi = 0x9F;
        return (p[1] >= lo && p[1] <= hi && cont(p[2])) ? 3 : 0;
    }
    if (a >= 0xF0 && a <= 0xF4) {
        if (left < 4) return 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (a == 0xF0) lo = 0x90;
        if (a == 0xF4) hi = 0x8F;
        return (p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3])) ? 4 : 0;
    }
    return 0;
}

namespace {

// Number of leading bytes of p[0..n) that are ASCII and not "\r": the part
// that decoding leaves untouched.
inline std::size_t plain_prefix(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8('\r');
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        int mask = _mm_movemask_epi8(_mm_or_si128(v, _mm_cmpeq_epi8(v, cr)));
        if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
#endif
    while (i < n && p[i] < 0x80 && p[i] != '\r') ++i;
    return i;
}

// Moves the plain run that starts at p[r] (ASCII, no "\r": what decoding
// leaves as it is) down to p[w], w <= r, and returns its length.  Each wide
// step stores what it loaded below where the next load reads, so the run
// moves as it is found, in one pass instead of a search and a memmove.
#if defined(__x86_64__)
__attribute__((target("avx2"))) std::size_t plain_run_avx2(unsigned char* p, std::size_t r, std::size_t n,
                                                             std::size_t w) {
    const __m256i cr = _mm256_set1_epi8('\r');
    std::size_t k = 0;
    for (; r + k + 32 <= n; k += 32) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + r + k));
        auto mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(v, _mm256_cmpeq_epi8(v, cr))));
        if (mask != 0) {
            std::size_t j = static_cast<std::size_t>(__builtin_ctz(mask));
            if (w != r) std::memmove(p + w + k, p + r + k, j);
            return k + j;
        }
        if (w != r) _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + w + k), v);
    }
    std::size_t j = plain_prefix(p + r + k, n - r - k);
    if (w != r) std::memmove(p + w + k, p + r + k, j);
    return k + j;
}

bool have_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#endif

inline std::size_t plain_run(unsigned char* p, std::size_t r, std::size_t n, std::size_t w) {
#if defined(__x86_64__)
    if (have_avx2()) return plain_run_avx2(p, r, n, w);
#endif
    std::size_t k = plain_prefix(p + r, n - r);
    if (k != 0 && w != r) std::memmove(p + w, p + r, k);
    return k;
}

// Decoding only ever drops bytes and turns "\r\n" into one "\n", so the
// output never outruns the input and the buffer is rewritten in place: the
// raw bytes not decoded yet, [r, n), always stand at or after the decoded
// text, [0, w).  A log read in pieces is decoded as each arrives; what the
// decoder does at a byte depends on at most the three after it, so a piece
// that ends within reach of a non-ASCII byte leaves it for the next, and the
// text comes out exactly as decoding the whole at once gives it.
struct Decoder {
    std::size_t r = 0, w = 0;
    bool ascii = true;
    // A "\r" was just written as "\n": a "\n" that follows it (after any
    // dropped bytes) belongs to the same line break.
    bool after_cr = false;

    void run(unsigned char* p, std::size_t n, bool final) {
        while (r < n) {
            if (!after_cr) {
                std::size_t k = plain_run(p, r, n, w);
                if (k != 0) {
                    r += k;
                    w += k;
                    if (r >= n) break;
                }
            }
            unsigned char c = p[r];
            if (c < 0x80) {
                ++r;
                if (c == '\r') {
                    p[w++] = '\n';
                    after_cr = true;
                } else if (c == '\n' && after_cr) {
                    after_cr = false;
                } else {
                    p[w++] = c;
                    after_cr = false;
                }
                continue;
            }
            if (!final && n - r < 4) break;  // its sequence may go on in the next piece
            std::size_t len = utf8_sequence_length(p + r, n - r);
            if (len == 0) {
                ++r;  // not part of a well-formed sequence: dropped
                continue;
            }
            ascii = false;
            after_cr = false;
            if (w != r) std::memmove(p + w, p + r, len);
            r += len;
            w += len;
        }
    }
};

// Bytes read and decoded at a time when someone watches the text grow:
// small enough that a piece, once read, is decoded and looked at while it is
// still in the core's own cache, large enough that the calls cost nothing.
constexpr std::size_t kPiece = 128 * 1024;
constexpr std::size_t kPage = 4096;
// What a log read in pieces takes first: a few pieces.
constexpr std::size_t kStreamStart = 4 * kPiece;

}  // namespace

struct LogReader {
    // At least `need` bytes; the old text is not needed, so a buffer too
    // small is not copied, as realloc would.  A new one has some room to
    // spare (an eighth, within 64 KiB and 16 MiB), so that logs of about one
    // size, each a little larger than the last, all fit the one buffer.
    static void take(ReadBuffer& b, std::size_t need, bool spare) {
        if (b.cap_ >= need) return;
        b.release();
        std::size_t cap = need;
        if (spare) cap += std::clamp<std::size_t>(need / 8, 64 * 1024, 16 * 1024 * 1024);
        // On a page boundary, as the file's own pages are: the system copies
        // each read into memory aligned like its source, which it does at
        // full speed (misaligned by the allocator's 16 bytes, a large log's
        // copy takes up to half as long again).
        cap = (cap + kPage - 1) / kPage * kPage;
        b.data_ = static_cast<char*>(std::aligned_alloc(kPage, cap));
        if (!b.data_) throw std::bad_alloc();
        b.cap_ = cap;
    }
    static char* data(ReadBuffer& b) noexcept { return b.data_; }
    static void grow(ReadBuffer& b, std::size_t cap) {
        char* q = static_cast<char*>(std::realloc(b.data_, cap));
        if (!q) throw std::bad_alloc();
        b.data_ = q;
        b.cap_ = cap;
    }
    static char* release(ReadBuffer& b) noexcept {
        char* p = b.data_;
        b.data_ = nullptr;
        b.cap_ = 0;
        return p;
    }
    static void set_text(Log& log, const char* text, std::size_t size, bool ascii) noexcept {
        log.text_ = text;
        log.size_ = size;
        log.ascii_ = ascii;
    }
    static void own(Log& log, char* p) noexcept { log.owned_.reset(p); }
    static void set_file(Log& log, std::int64_t size, std::int64_t mtime) noexcept {
        log.file_size_ = size;
        log.mtime_ns_ = mtime;
    }
    // `reused`: the buffer outlives this log (a buffer of the log's own needs no
    // room to spare).
    static Log read(const std::string& path, const ReadLimits& limits, ReadBuffer& buffer, PieceSink* sink,
                    bool reused, bool listed_regular = false);

    // Reads to the end (`read(into, room)` returns 0 there) into `b`,
    // decoding as it goes.  With a sink, reads are a piece at most, each
    // followed by the sink's look at the text and the drop of what it no
    // longer needs; `max` bytes in all at most (0: no bound), `too_large`
    // called once one more has come.
    template <class Read, class TooLarge>
    static void pump(Log& log, ReadBuffer& b, std::size_t max, PieceSink* sink, Read&& read, TooLarge&& too_large) {
        std::size_t used = 0, total = 0, base = 0;
        Decoder d;
        auto drop = [&](std::size_t keep) {
            std::size_t k = keep > base ? keep - base : 0;
            if (k == 0) return;
            std::memmove(b.data_, b.data_ + k, used - k);
            used -= k;
            d.r -= k;
            d.w -= k;
            base += k;
        };
        for (;;) {
            if (max != 0 && total > max) too_large();
            std::size_t left = max != 0 ? max + 1 - total : static_cast<std::size_t>(-1);
            if (used == b.cap_) {
                // Read to end of file, whatever the size said: a log still
                // being written is read as far as it goes (and no further
                // than the bound, when there is one: one byte past it is
                // enough to know).
                std::size_t grown = b.cap_ * 2;
                if (left < grown - used) grown = used + left;
                grow(b, grown);
            }
            std::size_t want = b.cap_ - used;
            if (sink && want > kPiece) want = kPiece;
            if (want > left) want = left;
            std::size_t got = read(b.data_ + used, want);
            if (got == 0) break;
            used += got;
            total += got;
            if (sink) {
                d.run(reinterpret_cast<unsigned char*>(b.data_), used, false);
                drop(sink->piece({b.data_, d.w}, base, true));
            }
        }
        d.run(reinterpret_cast<unsigned char*>(b.data_), used, true);
        if (sink) drop(sink->piece({b.data_, d.w}, base, false));
        set_text(log, b.data_, d.w, d.ascii);
    }
};

Log Log::from_bytes(std::string_view raw) {
    Log log;
    log.owned_.reset(static_cast<char*>(std::malloc(raw.size() + 1)));
    if (!log.owned_) throw std::bad_alloc();
    if (!raw.empty()) std::memcpy(log.owned_.get(), raw.data(), raw.size());
    Decoder d;
    d.run(reinterpret_cast<unsigned char*>(log.owned_.get()), raw.size(), true);
    log.text_ = log.owned_.get();
    log.size_ = d.w;
    log.ascii_ = d.ascii;
    return log;
}

Log Log::from_pieces(std::string_view raw, std::size_t piece, PieceSink& sink) {
    ReadBuffer buffer;
    LogReader::take(buffer, raw.size() + 1, false);
    std::size_t at = 0;
    Log log;
    LogReader::pump(log, buffer, 0, &sink, [&](char* into, std::size_t room) -> std::size_t {
        std::size_t n = std::min({piece == 0 ? raw.size() : piece, room, raw.size() - at});
        if (n != 0) std::memcpy(into, raw.data() + at, n);
        at += n;
        return n;
    }, [] {});
    LogReader::own(log, LogReader::release(buffer));
    return log;
}

Log LogReader::read(const std::string& path, const ReadLimits& limits, ReadBuffer& buffer, PieceSink* sink,
                    bool reused, bool listed_regular) {
    if (sys::has_nul(path)) throw ValueError("embedded null byte");
    Log log;
    // Opening, reading and decoding touch nothing of the host's, so the
    // host is left for all of it: a FIFO or a slow disk keeps no one waiting
    // but this call.
    sys::Blocking outside;
    int flags = O_RDONLY | O_CLOEXEC;
    if (limits.regular_only) {
        // A path that cannot be looked up is left to open(), whose error is
        // the one the host would report; or, for a reader that hands every
        // other kind on, refused like them.  A file the listing gave as
        // regular is not looked up again: one swapped since for another kind
        // is the race a look-up leaves too, and is refused, unread, once open.
        struct stat before {};
        if (!listed_regular) {
            if (sys::stat(path, before) != 0) {
                if (limits.unopened_unless_regular) throw Refused(path, Refused::Why::not_regular, 0, 0);
            } else if (!S_ISREG(before.st_mode) && (limits.unopened_unless_regular ||
                                                    (!S_ISDIR(before.st_mode) && !S_ISSOCK(before.st_mode)))) {
                throw Refused(path, Refused::Why::not_regular, before.st_mode & S_IFMT, 0);
            }
        }
        // Swapped for a FIFO after the look-up, the file must still not hold
        // the open until a writer comes; a regular file ignores the flag.
        flags |= O_NONBLOCK | O_NOCTTY;
    }
    Fd f;  // closed before the host is entered again
    f.fd = sys::open(path, flags);
    if (f.fd < 0) throw OsError(errno, path);
    struct stat st {};
    if (sys::fstat(f.fd, st) != 0) throw OsError(errno, path);
    if (S_ISDIR(st.st_mode)) throw OsError(EISDIR, path);
    set_file(log, static_cast<std::int64_t>(st.st_size),
             static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
    if (limits.regular_only && !S_ISREG(st.st_mode))
        throw Refused(path, Refused::Why::not_regular, st.st_mode & S_IFMT, 0);

    const std::size_t max = limits.max_size;
    const std::size_t size = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
    if (max != 0 && size > max) throw Refused(path, Refused::Why::too_large, 0, max);
    // What the read will hold: the whole log, or when it streams past a
    // reader, the first few pieces (more only for a log whose reader keeps a
    // long stretch of it pending).
    if (S_ISREG(st.st_mode) && limits.admit) limits.admit(sink ? std::min(size, kStreamStart) : size);

    // Read to end of file, whatever the size said: a log still being written
    // is read as far as it goes (and no further than the bound, when there
    // is one: one byte past it is enough to know).
    // A log read whole takes its size at once; one read in pieces, a few
    // pieces, growing only if its reader keeps a long stretch of it.
    std::size_t first = S_ISREG(st.st_mode) ? size + 1 : 65536;
    if (sink && first > kStreamStart) first = kStreamStart;
    take(buffer, first, reused);
    pump(log, buffer, max, sink, [&](char* into, std::size_t room) -> std::size_t {
        ssize_t got = sys::read(f.fd, into, room);
        if (got < 0) throw OsError(errno, path);
        return static_cast<std::size_t>(got);
    }, [&] { throw Refused(path, Refused::Why::too_large, 0, max); });
    return log;
}

Log read_log(const std::string& path, const ReadLimits& limits) {
    // A buffer of its own, which the log keeps.
    ReadBuffer buffer;
    Log log = LogReader::read(path, limits, buffer, nullptr, false);
    LogReader::own(log, LogReader::release(buffer));
    return log;
}

Log read_log(const std::string& path, const ReadLimits& limits, ReadBuffer& buffer, PieceSink& sink,
             bool listed_regular) {
    return LogReader::read(path, limits, buffer, &sink, true, listed_regular);
}

std::size_t invalid_utf8_at(std::string_view s) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t i = 0, n = s.size();
    while (i < n) {
        std::size_t k = plain_prefix(p + i, n - i);  // ASCII runs in wide steps
        i += k;
        if (i >= n) break;
        if (p[i] < 0x80) {  // a carriage return, which plain_prefix stops at
            ++i;
            continue;
        }
        std::size_t len = utf8_sequence_length(p + i, n - i);
        if (len == 0) return i;
        i += len;
    }
    return std::string_view::npos;
}

std::string_view line_at(std::string_view text, std::size_t pos) noexcept {
    std::size_t begin = pos == 0 ? 0 : text.rfind('\n', pos - 1);
    begin = (pos == 0 || begin == std::string_view::npos) ? 0 : begin + 1;
    return line_from(text, begin);
}

std::string_view line_from(std::string_view text, std::size_t begin) noexcept {
    const void* nl = std::memchr(text.data() + begin, '\n', text.size() - begin);
    std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1 : text.size();
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::string_view line = line_from(text, begin);
        lines.push_back(line);
        begin += line.size();
    }
    return lines;
}

std::size_t find(std::string_view hay, std::string_view needle, std::size_t from) noexcept {
    if (from > hay.size()) return std::string_view::npos;
    const void* hit = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - hay.data()) : std::string_view::npos;
}

}  // namespace quarnel::extract
