/*
 * Builds a log from bytes in memory, decoded in one go or pumped through a sink in pieces; either
 * way the log ends up owning the buffer its text points into.
 */
#include "extract/pump.hpp"

namespace quarnel::extract {

Log Log::from_bytes(std::string_view raw) {
    Log log;
    // The extra byte keeps an empty input from asking malloc for 0 bytes, which may return null
    // and pass for a failure.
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
    LogReader::pump(log, buffer, 0, raw.size(), &sink, [&](char* into, std::size_t room) -> std::size_t {
        // A piece of 0 means no limit but the room. Ten bytes in pieces of 4 come as 4, 4 and 2;
        // that last short read reaches raw.size() and ends the pump.
        std::size_t n = std::min({piece == 0 ? raw.size() : piece, room, raw.size() - at});
        if (n != 0) std::memcpy(into, raw.data() + at, n);
        at += n;
        return n;
    }, [] {});
    // Only after the pump, which may move the buffer as it grows.
    LogReader::own(log, LogReader::release(buffer));
    return log;
}

}  // namespace quarnel::extract
