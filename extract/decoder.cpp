#include "extract/decoder.hpp"

#include <cassert>
#include <cstring>

#include "extract/cpu.hpp"
#include "extract/decode_avx2.hpp"
#include "extract/marker_looks.hpp"
#include "extract/markers.hpp"
#include "extract/utf8.hpp"

namespace quarnel::extract {

bool Decoder::step(unsigned char* p, std::size_t n, bool final) {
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
        return true;
    }
    if (!final && n - r < 4) return false;  // its sequence may go on in the next piece
    std::size_t len = sequence_length(p + r, n - r);
    if (len == 0) {
        ++r;  // not part of a well-formed sequence: dropped
        return true;
    }
    ascii = false;
    after_cr = false;
    if (w != r) std::memmove(p + w, p + r, len);
    r += len;
    w += len;
    return true;
}

namespace {

// Moves the plain run that starts at p[r] down to p[w], w <= r, and returns
// its length.
inline std::size_t plain_run(unsigned char* p, std::size_t r, std::size_t n, std::size_t w) {
#if defined(QUARNEL_X86_KERNELS)
    if (use_avx2()) return avx2::plain_run(p, r, n, w);
#endif
    std::size_t k = plain_prefix(p + r, n - r);
    if (k != 0 && w != r) std::memmove(p + w, p + r, k);
    return k;
}

#if defined(QUARNEL_X86_KERNELS)
using avx2::Cursor;
using avx2::kBlockRoom;
using avx2::Out;

// The block loop over a decoder, with the looks a matcher supplies
// (`Looks`: with_look() hands the block loop the look for what the scan
// still wants, settle() gives the scan the places a look flagged).
template <class Looks>
class Blocks {
public:
    explicit Blocks(Decoder& d) : d_(d) {}

    // The block loop over what has room for it, with the scan, when there
    // is one still looking, run over the decoded text kScanLag bytes behind,
    // as MarkerScan::feed would, so that the text's bytes are gone over once
    // rather than read back from a farther cache by a second pass; the
    // first byte of a log's text is `base` (the text held starts there).
    __attribute__((target("avx2"))) void run(unsigned char* p, std::size_t n, MarkerScan* scan, std::size_t base) {
        while (d_.after_cr && n - d_.r >= kBlockRoom) d_.step(p, n, false);
        const bool scanning = scan && !scan->done() && scan->seen() >= base;
        Cursor at{d_.r, d_.w, scanning ? scan->seen() - base : 0, d_.ascii};
        Looks looks;
        for (;;) {
            const Out out = looks.with_look(scanning ? scan : nullptr, [&](const auto& look) {
                return drive(look, p, n, at, scan, base);
            });
            if (out == Out::room) break;
        }
        d_.r = at.ri;
        d_.w = at.wo;
        d_.ascii = at.plain;
        assert(d_.w <= d_.r);
        if (scanning && !scan->done()) scan->looked_up_to(base + at.sq);
    }

private:
    // The byte-by-byte steps from at.ri up to `end` at least, and on while
    // a "\r" was the last byte written and the block room lasts, so that the
    // block loop starts after no "\r".
    void steps(unsigned char* p, std::size_t n, Cursor& at, std::size_t end) {
        d_.r = at.ri;
        d_.w = at.wo;
        d_.ascii = at.plain;
        while (d_.r < end) d_.step(p, n, false);
        while (d_.after_cr && n - d_.r >= kBlockRoom) d_.step(p, n, false);
        at.ri = d_.r;
        at.wo = d_.w;
        at.plain = d_.ascii;
    }

    // The block loop with one look, until it runs out of room or the scan
    // wants fewer markers (Out::flagged: a narrower look is due).
    template <class Look>
    __attribute__((target("avx2"))) Out drive(const Look& look, unsigned char* p, std::size_t n, Cursor& at,
                                              MarkerScan* scan, std::size_t base) {
        for (;;) {
            const Out out = avx2::blocks(look, p, n, at);
            // The text is written behind where it is read, never ahead.
            assert(at.wo <= at.ri);
            if (out == Out::room) return out;
            if (out == Out::block) {
                steps(p, n, at, at.ri + 32);
                continue;
            }
            // A look flags only where the decoded text is kScanLag ahead.
            assert(at.sq + avx2::kScanLag + 32 <= at.wo);
            const bool narrower = Looks::settle(look, *scan, reinterpret_cast<const char*>(p), at.wo, base, at.sq);
            at.sq += 64;
            if (narrower) return out;
        }
    }

    Decoder& d_;
};
#endif

}  // namespace

void Decoder::run(unsigned char* p, std::size_t n, bool final, MarkerScan* scan, std::size_t base) {
    assert(w <= r && r <= n);
#if defined(QUARNEL_X86_KERNELS)
    if (use_avx2() && r < n && n - r >= kBlockRoom) Blocks<probe::ScanLooks>(*this).run(p, n, scan, base);
#else
    (void)scan;
    (void)base;
#endif
    while (r < n) {
        if (!after_cr) {
            std::size_t k = plain_run(p, r, n, w);
            if (k != 0) {
                r += k;
                w += k;
                if (r >= n) break;
            }
        }
        if (!step(p, n, final)) break;
    }
    assert(w <= r);
}

}  // namespace quarnel::extract
