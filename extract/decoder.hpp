// The decoder: raw bytes to the text the reader gives, in place.
//
// Decoding only ever drops bytes and turns "\r\n" into one "\n", so the
// output never outruns the input and the buffer is rewritten in place: the
// raw bytes not decoded yet, [r, n), always stand at or after the decoded
// text, [0, w).  A log read in pieces is decoded as each arrives; what the
// decoder does at a byte depends on at most the three after it, so a piece
// that ends within reach of a non-ASCII byte leaves it for the next, and the
// text comes out exactly as decoding the whole at once gives it.
#pragma once

#include <cstddef>

namespace quarnel::extract {

class MarkerScan;

struct Decoder {
    std::size_t r = 0, w = 0;
    bool ascii = true;
    // A "\r" was just written as "\n": a "\n" that follows it (after any
    // dropped bytes) belongs to the same line break.
    bool after_cr = false;

    // Decodes p[r, n) as far as it can be settled (all of it when `final`:
    // no more bytes follow).  With a scan (`scan`, the text held starting at
    // offset `base` of the log), the scan's markers are looked for in the
    // decoded text as it is written, where the vector code runs; the scan
    // then says how far it got (MarkerScan::seen), and its owner feeds it the
    // rest.
    void run(unsigned char* p, std::size_t n, bool final, MarkerScan* scan = nullptr, std::size_t base = 0);

    // One byte, or one UTF-8 sequence, at p[r]; false when it must wait for
    // the next piece (a sequence that may go on there).
    bool step(unsigned char* p, std::size_t n, bool final);
};

}  // namespace quarnel::extract
