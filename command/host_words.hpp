// The words the interpreter would use: the command reports a failed run with
// the same exception name and text that the module raises for it.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace quarnel::command {

// repr() of a str given as UTF-8 that may hold undecodable bytes (which the
// interpreter shows as lone surrogates, "\udcff").
std::string py_repr(std::string_view s);

// "<ExceptionName>: <text>" for a core error in flight (from a catch block).
// A log that the command's own limits refused, which the interpreter never
// meets, is described in the command's words, naming the file.
std::string describe_current_exception();


}  // namespace quarnel::command
