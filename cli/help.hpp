// The command's help: the whole of it (`quarnel --help`) and each
// subcommand's own, short, with a real example.
#pragma once

#include <string_view>

namespace quarnel::cli {

// quarnel --help, quarnel help.
extern const char* const kHelp;

// The help of subcommand `command` ("explain", ..., "help"); null for a
// word that names none.
const char* help_of(std::string_view command);

}  // namespace quarnel::cli
