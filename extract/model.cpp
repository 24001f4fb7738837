// Platform facts: the model signature and the radio daemon's log file.
#include "extract/extractors.hpp"
#include "extract/reader.hpp"
#include "extract/text.hpp"

namespace quarnel::extract {

namespace {
constexpr auto npos = std::string_view::npos;

// Model signatures that the flash check covers, parentheses included.
constexpr std::string_view kFlashAllowedModels[] = {"(zr4m)", "(zr4ma)", "(zr4mb)"};
}  // namespace

// An unlisted model is still returned, paired with false; nullopt means no banner, or no comma in
// its line.
Reading<std::string> ap_model_from_log(std::string_view text, const FirstMarkers& markers, std::size_t* at) {
    std::size_t pos = markers.first(text, Marker::banner);
    detail::mark(at, pos);
    if (pos == npos) return std::nullopt;
    std::string_view line = line_at(text, pos);
    std::size_t first = line.find(',');
    if (first == npos) return std::nullopt;
    std::size_t second = line.find(',', first + 1);
    // Without a second comma the field runs to the line's end. In "x, (zr4m), y" the commas are at
    // 1 and 9, so seven characters from 2 are taken and stripped to "(zr4m)".
    std::size_t end = second == npos ? line.size() : second;
    std::string_view model = text::strip(line.substr(first + 1, end - first - 1));
    bool allowed = false;
    for (std::string_view m : kFlashAllowedModels) allowed = allowed || text::same(model, m);
    return std::pair{std::string(model), allowed};
}

bool cnssdaemon_log_present(std::string_view text, const FirstMarkers& markers, std::size_t* at) {
    // Set first, so that a log without a matching line reports npos.
    detail::mark(at, npos);
    for (std::size_t pos = markers.first(text, Marker::cnss_log); pos != npos;) {
        std::string_view line = line_at(text, pos);
        if (line.find("root") != npos) {
            detail::mark(at, pos);
            return true;
        }
        // Resumes at the end of the rejected line, so one naming the log twice is judged once. The
        // subtraction needs `line` to be a view into `text`.
        pos = find(text, "cnssdaemon.log", static_cast<std::size_t>(line.data() - text.data()) + line.size());
    }
    return false;
}

}  // namespace quarnel::extract
