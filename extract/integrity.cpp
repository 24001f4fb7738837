// The image integrity listing.
#include <array>
#include <cstring>

#include "extract/extractors.hpp"
#include "extract/kernels_sse2.hpp"
#include "extract/reader.hpp"
#include "extract/text.hpp"

namespace quarnel::extract {

namespace {
constexpr auto npos = std::string_view::npos;
constexpr std::size_t kWindowLines = 50;
constexpr std::size_t kStatuses = 6;

constexpr std::string_view kPart = "part.bin", kRamfs = "ramfs_data_korvane", kOvra = "ovra.tar.gz";

// Whether one of the listed image files is named at p[i] (compared with a
// length known here, so without a call).
bool named_at(const char* p, std::size_t n, std::size_t i) {
    auto at = [&](std::string_view name) {
        return n - i >= name.size() && std::memcmp(p + i, name.data(), name.size()) == 0;
    };
    switch (p[i]) {
        case 'p': return at(kPart);
        case 'r': return at(kRamfs);
        case 'o': return at(kOvra);
        default: return false;
    }
}

// The window, walked once: its line ends, its colons and the places where
// a listed file may be named, in the order they stand.  A line that names a
// file is read at its end, from the first two colons the walk saw in it, so
// that the walk's own stops give its end and colons without a search.
class Window {
public:
    Window(const char* p, std::size_t n) : p_(p), n_(n) {}

    // The statuses of the window's first six lines that give one, or fewer.
    std::size_t read(std::array<std::string_view, kStatuses>& statuses) {
        out_ = &statuses;
        std::size_t i = 0;
#if defined(QUARNEL_X86_KERNELS)
        // Each name opens with a pair of bytes no other name opens with
        // ("pa", "ra", "ov"): sixteen places at a time are tested for a line
        // end, a colon or a pair, and only a pair's place is compared with
        // its name.  A pair needs its second byte in the window.
        const bool wide = use_sse2();
        for (; wide && i + 17 <= n_; i += 16) {
            const auto [ends, colons, pairs] = sse2::listing_events(p_ + i);
            for (auto events = ends | colons | pairs; events != 0; events &= events - 1) {
                const auto b = static_cast<unsigned>(__builtin_ctz(events));
                if ((colons >> b) & 1) {
                    colon_at(i + b);
                    continue;
                }
                if (!((ends >> b) & 1 ? line_end(i + b) : place(i + b))) return count_;
            }
        }
#endif
        for (; i < n_; ++i) {
            const char c = p_[i];
            if (c == ':') colon_at(i);
            else if (!(c == '\n' ? line_end(i) : place(i))) return count_;
        }
        // A last line without its line end ends with the window.
        if (named_) status(n_);
        return count_;
    }

private:
    void colon_at(std::size_t i) {
        if (c1_ == npos) c1_ = i;
        else if (c2_ == npos) c2_ = i;
    }

    // False once six statuses are in, or once the window's fifty lines are
    // over.
    bool line_end(std::size_t i) {
        if (named_ && !status(i + 1)) return false;
        named_ = false;
        c1_ = c2_ = npos;
        return ++lines_ < kWindowLines;
    }

    bool place(std::size_t i) {
        if (!named_ && named_at(p_, n_, i)) named_ = true;
        return true;
    }

    // A line that names a listed file gives the first word between its first
    // and second colon, as the stripped line would: stripping takes no colon
    // away, and the white space it takes from the end would end the word there
    // anyway.  A line without a colon or without a word there gives nothing.
    // `end`: just after the line (its "\n" included).  False once six
    // statuses are in.
    bool status(std::size_t end) {
        if (c1_ == npos) return true;
        const std::size_t to = c2_ == npos ? end : c2_;
        const auto word = text::first_word(std::string_view(p_ + c1_ + 1, to - c1_ - 1));
        if (!word) return true;
        (*out_)[count_++] = *word;
        return count_ < kStatuses;
    }

    const char* p_;
    std::size_t n_;
    std::array<std::string_view, kStatuses>* out_ = nullptr;
    std::size_t count_ = 0;
    std::size_t lines_ = 0;    // lines ended so far
    bool named_ = false;       // the current line names a listed file
    std::size_t c1_ = npos, c2_ = npos;  // its first two colons
};

}  // namespace

std::optional<bool> image_integrity_failed(std::string_view text, const FirstMarkers& markers, std::size_t* at) {
    std::size_t pos = markers.first(text, Marker::integrity);
    detail::mark(at, pos);
    if (pos == npos) return std::nullopt;
    // The window is the marker line and the 49 after it; blank lines use up
    // places although they give nothing.
    const std::string_view line = line_at(text, pos);
    const std::size_t begin = static_cast<std::size_t>(line.data() - text.data());
    std::array<std::string_view, kStatuses> statuses;
    if (Window(text.data() + begin, text.size() - begin).read(statuses) < kStatuses) return std::nullopt;
    for (std::string_view st : statuses)
        if (!text::same(st, "Good")) return true;
    return false;
}

}  // namespace quarnel::extract
