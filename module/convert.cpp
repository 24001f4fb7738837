/*
 * Carries values and errors between C++ and the interpreter. The conversions return new references
 * and, through check(), throw HostError when the interpreter has set an error. At the boundary,
 * set_error_from_current turns the C++ exception being handled into a Python one and then adds a
 * traceback entry for each operation the exception lists. Those entries go through
 * add_module_traceback to add_traceback, which needs the error already set, because it attaches a
 * made-up frame to whatever is pending.
 */
#include "module/convert.hpp"

#include <frameobject.h>

#include <cerrno>
#include <cstdio>
#include <new>

#include "module/call.hpp"

namespace quarnel::module {

namespace {
constexpr const char* kSourceName = "Quarnel.cpp";

// Line of each operation's entry in tracebacks.
int line_of(std::string_view op) {
    // Holds every name that frame_name returns, so a core operation always finds its line:
    // "analyze_logs.write_recovery" gives 540.
    static constexpr std::pair<std::string_view, int> kLines[] = {
        {"_read_lines", 13},
        {"ap_hostname_from_run_header", 18},
        {"ap_model_from_log", 27},
        {"primary_version_check", 40},
        {"backup_version_check", 81},
        {"cnssdaemon_log_present", 122},
        {"current_boot_partition", 129},
        {"image_integrity_failed", 137},
        {"part2_mem_available_mb", 177},
        {"part1_mem_available_mb", 210},
        {"analyze_logs", 242},
        {"analyze_logs.write_recovery", 540},
        {"analyze_logs.add_rows", 565},
        {"analyze_logs.add_rows._fmt", 566},
        {"ap_ip_from_run_header", 656},
    };
    for (const auto& [name, line] : kLines)
        if (name == op) return line;
    return 0;
}
// The traceback name of each core operation: the host's name for the
// function or inner operation that does it.
const char* frame_name(Op op) {
    switch (op) {
        case Op::read_log: return "_read_lines";
        case Op::hostname: return "ap_hostname_from_run_header";
        case Op::part2_free: return "part2_mem_available_mb";
        case Op::part1_free: return "part1_mem_available_mb";
        case Op::recovery_section: return "analyze_logs.write_recovery";
    }
    return "analyze_logs";
}
}  // namespace

// Taking NULL lets a caller pass two fresh results unchecked: the one that succeeded is released,
// and the error set by the other stays pending.
PyObject* pair(PyObject* a, PyObject* b) {
    if (!a || !b) {
        Py_XDECREF(a);
        Py_XDECREF(b);
        return nullptr;
    }
    PyObject* t = PyTuple_New(2);
    if (!t) {
        // Both references are still ours here and must go, so that they are consumed on every
        // path.
        Py_DECREF(a);
        Py_DECREF(b);
        return nullptr;
    }
    // PyTuple_SET_ITEM takes over the reference, so nothing is released after it.
    PyTuple_SET_ITEM(t, 0, a);
    PyTuple_SET_ITEM(t, 1, b);
    return t;
}

// The null error handler means strict decoding: invalid UTF-8 raises in the interpreter and leaves
// here as HostError, never as NULL.
PyObject* to_str(std::string_view s) {
    return check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr));
}

PyObject* to_str_or_none(const std::optional<std::string>& s) {
    // Only a missing value becomes None; an empty string stays an empty str.
    if (!s) Py_RETURN_NONE;
    return to_str(*s);
}

PyObject* fs_to_str(std::string_view s) {
    return check(PyUnicode_DecodeFSDefaultAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

std::string fs_path(PyObject* str) {
    // The bytes object owns the buffer, so the text is copied out before `bytes` releases it. The
    // explicit size keeps any NUL bytes.
    Ref bytes(check(PyUnicode_EncodeFSDefault(str)));
    return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

PyObject* take_pending_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // A fetched value need not be an exception instance yet; normalizing makes it one, so that it
    // can carry the traceback and travel as a single object.
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}

void restore_exception(PyObject* exc) {
    // A lost exception still leaves an error set, so a caller that reports failure next does not
    // do so without one.
    if (!exc) {
        PyErr_SetString(PyExc_SystemError, "lost exception");
        return;
    }
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    // PyErr_Restore steals all three references, and `exc` brings only its own, so the type needs
    // a new one.
    PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc)));
    PyErr_Restore(type, exc, PyException_GetTraceback(exc));
#endif
}

void add_traceback(const char* funcname, int line, PyObject* globals) noexcept {
    if (!globals) globals = Call::globals();
    // The entry is built with the error put aside, so that building it cannot
    // disturb the error; if it fails, the original error is what stays.
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* pending = PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
#endif
    // The code object has no real body; the frame made from it never runs and simply reports
    // `line`.
    PyCodeObject* code = PyCode_NewEmpty(kSourceName, funcname, line);
    PyFrameObject* frame = nullptr;
    if (code) frame = PyFrame_New(PyThreadState_Get(), code, globals ? globals : PyEval_GetBuiltins(), nullptr);
    // A failed step has set an error of its own, which is dropped before the saved one goes back.
    if (!frame) PyErr_Clear();
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(pending);
#else
    PyErr_Restore(type, value, tb);
#endif
    // This extends the pending exception, so it has to follow the restore.
    if (frame) PyTraceBack_Here(frame);
    Py_XDECREF(frame);
    Py_XDECREF(code);
}

void add_module_traceback(const char* op, int line) noexcept {
    // Named in a buffer of its own: an error path that needed the heap could
    // fail for the very reason it is reporting.  Every name fits.
    char name[128];
    // snprintf cuts a name that is too long instead of overrunning the buffer.
    std::snprintf(name, sizeof name, "Quarnel.%s", op);
    add_traceback(name, line);
}

namespace {

// The UnicodeEncodeError that writing `e.text` to a strict UTF-8 file raises:
// the piece as the host holds it (undecodable bytes as lone surrogates) and
// the run of surrogates that starts at the bad byte.
void set_encode_error(const EncodeError& e) {
    Ref piece(PyUnicode_DecodeUTF8(e.text.data(), static_cast<Py_ssize_t>(e.text.size()), "surrogateescape"));
    // Decoding just the bytes before the bad one turns a byte offset into a character index. For a
    // two-byte character followed by byte 0xFF, `offset` is 2 but the head has length 1, so start
    // is 1; the loop then passes the one surrogate and end is 2, which is exclusive.
    Ref head(PyUnicode_DecodeUTF8(e.text.data(), static_cast<Py_ssize_t>(e.offset), "surrogateescape"));
    if (!piece || !head) return;
    Py_ssize_t start = PyUnicode_GET_LENGTH(head.get());
    Py_ssize_t end = start;
    Py_ssize_t len = PyUnicode_GET_LENGTH(piece.get());
    while (end < len && Py_UNICODE_IS_SURROGATE(PyUnicode_READ_CHAR(piece.get(), end))) ++end;
    Ref exc(PyObject_CallFunction(PyExc_UnicodeEncodeError, "sOnns", "utf-8", piece.get(), start, end,
                                  "surrogates not allowed"));
    // If building the exception failed, the error from that attempt stays pending instead.
    if (exc) PyErr_SetObject(PyExc_UnicodeEncodeError, exc.get());
}

}  // namespace

void set_error_from_current(PyObject* path) noexcept {
    const std::vector<Op>* frames = nullptr;
    try {
        // Rethrows the exception in flight so that the handlers can sort it by type. HostError
        // derives from Error, so it must be caught before Error, or the interpreter's own
        // exception would be replaced by a RuntimeError.
        throw;
    } catch (const HostError& e) {
        frames = &e.ops;
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error without exception");
    } catch (const Interrupted& e) {
        frames = &e.ops;  // the signal handler's exception is pending
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    } catch (const OsError& e) {
        frames = &e.ops;
        // The interpreter reads errno to build the exception, and picks the subclass from it:
        // ENOENT gives FileNotFoundError.
        errno = e.errnum;
        if (path) {
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
        } else if (e.path.empty()) {
            PyErr_SetFromErrno(PyExc_OSError);
        } else {
            PyObject* name = PyUnicode_DecodeFSDefaultAndSize(e.path.data(), static_cast<Py_ssize_t>(e.path.size()));
            if (name) {
                // Decoding the path may have changed errno, so it is set again.
                errno = e.errnum;
                PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name);
                Py_DECREF(name);
            }
        }
    } catch (const EncodeError& e) {
        frames = &e.ops;
        set_encode_error(e);
    } catch (const ValueError& e) {
        frames = &e.ops;
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const Error& e) {
        frames = &e.ops;
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
    // `frames` points into the exception object, which outlives the handlers above because the
    // caller's catch block still holds it.
    if (frames) {
        // Each new entry goes in front of the earlier ones, so the operations are expected
        // innermost first.
        for (Op op : *frames) {
            const char* f = frame_name(op);
            add_module_traceback(f, line_of(f));
        }
    }
}

}  // namespace quarnel::module
