// One word of the command line that names an option.
#pragma once

#include <string_view>

namespace quarnel::cli {

// "--name=value" gives the name and the value given with it; "-jN" (where
// `short_jobs`) gives -j and N; anything else is a name alone.
struct OptionWord {
    std::string_view name, inline_value;
    bool has_inline = false;
};

inline OptionWord split_option(std::string_view arg, bool short_jobs = false) {
    if (arg.starts_with("--")) {
        if (std::size_t eq = arg.find('='); eq != std::string_view::npos)
            return {arg.substr(0, eq), arg.substr(eq + 1), true};
    } else if (short_jobs && arg.size() > 2 && arg.starts_with("-j")) {
        return {"-j", arg.substr(2), true};
    }
    return {arg, {}, false};
}

}  // namespace quarnel::cli
