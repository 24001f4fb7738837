// The pump: a log's bytes read into one buffer and decoded as they come.
//
// LogReader is the one friend of Log and ReadBuffer: it takes and grows the
// buffer, runs the reads, hands each decoded piece to a sink and drops the
// text the sink no longer needs.  Where the bytes come from is the caller's
// (a file, open_log.cpp; bytes in memory, pump.cpp).
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "extract/decoder.hpp"
#include "extract/reader.hpp"

namespace quarnel::extract {

// Bytes read and decoded at a time when someone watches the text grow:
// small enough that a piece, once read, is decoded and looked at while it is
// still in the core's own cache, large enough that the calls cost nothing.
inline constexpr std::size_t kPiece = 128 * 1024;
inline constexpr std::size_t kPage = 4096;
// What a log read in pieces takes first: a few pieces.
inline constexpr std::size_t kStreamStart = 4 * kPiece;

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
                    bool reused, const Listed& listed = {});

    // Reads to the end (`read(into, room)` returns 0 there) into `b`,
    // decoding as it goes.  With a sink, reads are a piece at most, each
    // followed by the sink's look at the text and the drop of what it no
    // longer needs; `max` bytes in all at most (0: no bound), `too_large`
    // called once one more has come.  A read that returns less than it was
    // asked for and so brings the bytes to `expect` (the size the file had
    // once open) ends it too, without the read that would return 0: a
    // regular file returns less only at its end, and a log still being
    // written is read as far as it went then, as if the last read had come
    // a moment earlier.
    template <class Read, class TooLarge>
    static void pump(Log& log, ReadBuffer& b, std::size_t max, std::size_t expect, PieceSink* sink, Read&& read,
                     TooLarge&& too_large) {
        std::size_t used = 0, total = 0, base = 0;
        Decoder d;
        auto drop = [&](std::size_t keep) {
            std::size_t k = keep > base ? keep - base : 0;
            if (k == 0) return;
            // Only decoded text is dropped, and a sink keeps what it has not
            // been handed yet.
            assert(k <= d.w && d.w <= d.r && d.r <= used);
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
            assert(got <= want);
            if (got == 0) break;
            used += got;
            total += got;
            if (got < want && total == expect && (max == 0 || total <= max)) break;
            if (sink) {
                d.run(reinterpret_cast<unsigned char*>(b.data_), used, false, sink->scan_as_decoded(), base);
                drop(sink->piece({b.data_, d.w}, base, true));
            }
        }
        d.run(reinterpret_cast<unsigned char*>(b.data_), used, true, sink ? sink->scan_as_decoded() : nullptr, base);
        if (sink) drop(sink->piece({b.data_, d.w}, base, false));
        set_text(log, b.data_, d.w, d.ascii);
    }
};

}  // namespace quarnel::extract
