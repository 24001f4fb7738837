// Conversions between the core and the interpreter, and the one place where
// core errors become interpreter exceptions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>
#include <string_view>

#include "report/trace.hpp"
#include "sys/errors.hpp"

namespace quarnel::module {

// An interpreter exception is already set; unwinds the core back to the binding.
struct HostError : Error {
    HostError() : Error("interpreter error") {}
};

// Owned reference; releases on scope exit so every early return is clean.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = o.p_;
            o.p_ = nullptr;
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }
    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// Throws HostError when `p` is NULL (the call that made it set the error).
inline PyObject* check(PyObject* p) {
    if (!p) throw HostError();
    return p;
}

// A new 2-tuple that steals both references; NULL (and both released) when
// either is NULL.
PyObject* pair(PyObject* a, PyObject* b);

// Text of the core (valid UTF-8) as a new str.
PyObject* to_str(std::string_view s);
PyObject* to_str_or_none(const std::optional<std::string>& s);
// File-system bytes back to the str the caller would have used (surrogateescape).
PyObject* fs_to_str(std::string_view s);
// A str path as file-system bytes, exactly as open() encodes it.
std::string fs_path(PyObject* str);

// Sets the interpreter exception for the core exception being handled, with
// the traceback entries of the operations it left; `path` is the caller's
// path object for OS errors of a standalone extractor call (NULL: decode the
// core's path).  Call only from inside a catch block.
void set_error_from_current(PyObject* path) noexcept;

// Runs the body of an entry point that the interpreter calls (a slot, a
// getter, the import steps): a C++ exception must never unwind into the
// interpreter, so one that leaves the body becomes the interpreter's error
// and the entry point returns `failed`.
template <class R, class F>
R shielded(R failed, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        set_error_from_current(nullptr);
        return failed;
    }
}

// The pending exception, taken out of the interpreter (a new reference), and
// back in (the reference is stolen).
PyObject* take_pending_exception();
void restore_exception(PyObject* exc);

// Adds a traceback entry "<funcname>" at `line` to the pending exception,
// made in `globals` (null: the namespace of the call running, else the
// builtins).
void add_traceback(const char* funcname, int line, PyObject* globals = nullptr) noexcept;
// The same for one of the module's operations: "Quarnel.<op>".
void add_module_traceback(const char* op, int line) noexcept;

}  // namespace quarnel::module
