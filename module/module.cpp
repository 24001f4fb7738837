// The Quarnel extension module: import, the function table and the bodies'
// glue.  Everything the functions decide is in the core; this file only
// converts arguments and results and hands errors to the interpreter.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "extract/extractors.hpp"
#include "extract/reader.hpp"
#include "module/convert.hpp"
#include "module/function.hpp"
#include "module/analyze.hpp"

namespace quarnel::module {

namespace {

// ---------------------------------------------------------------- results

PyObject* none() { Py_RETURN_NONE; }
PyObject* flag(bool v) { return PyBool_FromLong(v); }
PyObject* flag(std::optional<bool> v) { return v ? flag(*v) : none(); }

PyObject* reading(const extract::Reading<std::string>& r) {
    if (!r) return pair(none(), none());
    return pair(to_str(r->first), flag(r->second));
}

PyObject* reading(const extract::Reading<double>& r) {
    if (!r) return pair(none(), none());
    return pair(PyFloat_FromDouble(r->first), flag(r->second));
}

PyObject* reading(const extract::ImageCheck& r) { return pair(to_str_or_none(r.image), flag(r.buggy)); }

// A line of valid UTF-8; ASCII text is copied without decoding.
PyObject* line_str(std::string_view s, bool ascii) {
    if (!ascii) return to_str(s);
    PyObject* u = check(PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127));
    std::memcpy(PyUnicode_DATA(u), s.data(), s.size());
    return u;
}

// ---------------------------------------------------------------- bodies

// Reads the log at the caller's path; OS errors name that same object.  An
// extractor's read error leaves the reader too, which shows in the traceback.
template <class F>
PyObject* with_log(PyObject* path, F&& body, bool reader_frame = true) {
    try {
        std::string p = fs_path(path);
        extract::Log log = reader_frame ? within(Op::read_log, [&] { return extract::read_log(p); })
                                        : extract::read_log(p);
        return body(log);
    } catch (...) {
        set_error_from_current(path);
        return nullptr;
    }
}

// The guarded extractors turn every ordinary error into their empty result:
// a log that is missing, unreadable or not a file is answered with "no
// finding".  Running out of memory is no such error, though the equivalent
// `except Exception` would swallow a MemoryError too: it says nothing about
// the log, only about this process at this moment, and where it strikes
// depends on how much memory the reading takes, which is not the same here
// as in the interpreter's own reading.  Turned into "" or None it would pass
// for a verdict (no IP, integrity not failed) that the log never gave, so it
// leaves the call as MemoryError, whether the core or the interpreter ran out.
// Interruptions and the like (BaseException beyond Exception) leave too.
template <class F>
PyObject* guarded(PyObject* path, PyObject* (*fallback)(), F&& body) {
    try {
        std::string p = fs_path(path);
        extract::Log log = extract::read_log(p);
        return body(log);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    } catch (...) {
        if (PyErr_Occurred() &&
            (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError)))
            return nullptr;
        PyErr_Clear();
        return fallback();
    }
}

PyObject* read_lines_body(PyObject* const* a) {
    return with_log(a[0], [](const extract::Log& log) -> PyObject* {
        // Two passes over the text instead of a vector of views: a log of
        // millions of short lines then costs no memory beyond the list.
        std::string_view text = log.text();
        Py_ssize_t count = 0;
        for (std::size_t begin = 0; begin < text.size(); ++count)
            begin += extract::line_from(text, begin).size();
        Ref list(check(PyList_New(count)));
        std::size_t begin = 0;
        for (Py_ssize_t i = 0; i < count; ++i) {
            std::string_view line = extract::line_from(text, begin);
            begin += line.size();
            // One-character lines (above all a bare "\n") share the
            // interpreter's cached single-character strings.
            PyObject* s = line.size() == 1 ? check(PyUnicode_FromOrdinal(static_cast<unsigned char>(line[0])))
                                           : line_str(line, log.ascii());
            PyList_SET_ITEM(list.get(), i, s);
        }
        return list.release();
    }, false);
}

PyObject* hostname_body(PyObject* const* a) {
    return with_log(a[0], [](const extract::Log& log) {
        return to_str_or_none(extract::ap_hostname_from_run_header(log.text()));
    });
}

PyObject* model_body(PyObject* const* a) {
    return with_log(a[0], [](const extract::Log& log) { return reading(extract::ap_model_from_log(log.text())); });
}

PyObject* primary_body(PyObject* const* a) {
    return with_log(a[0], [](const extract::Log& log) { return reading(extract::primary_version_check(log.text())); });
}

PyObject* backup_body(PyObject* const* a) {
    return with_log(a[0], [](const extract::Log& log) { return reading(extract::backup_version_check(log.text())); });
}

PyObject* cnss_body(PyObject* const* a) {
    return with_log(a[0], [](const extract::Log& log) { return flag(extract::cnssdaemon_log_present(log.text())); });
}

PyObject* boot_body(PyObject* const* a) {
    return with_log(a[0], [](const extract::Log& log) { return reading(extract::current_boot_partition(log.text())); });
}

PyObject* empty_str() { return PyUnicode_New(0, 0); }

PyObject* integrity_body(PyObject* const* a) {
    return guarded(a[0], none, [](const extract::Log& log) { return flag(extract::image_integrity_failed(log.text())); });
}

PyObject* part2_body(PyObject* const* a) {
    return with_log(a[0], [](const extract::Log& log) {
        return reading(extract::part2_mem_available_mb(log.text()));
    });
}

PyObject* part1_body(PyObject* const* a) {
    return with_log(a[0], [](const extract::Log& log) {
        return reading(extract::part1_mem_available_mb(log.text()));
    });
}

PyObject* ip_body(PyObject* const* a) {
    return guarded(a[0], empty_str, [](const extract::Log& log) { return to_str(extract::ap_ip_from_run_header(log.text())); });
}

// ---------------------------------------------------------------- table

constexpr Param kPath{"path", "str", ArgType::str};
constexpr const char* kPairStrBool = "Tuple[Optional[str], Optional[bool]]";
constexpr const char* kPairFloatBool = "Tuple[Optional[float], Optional[bool]]";

const FunctionSpec kFunctions[] = {
    {"_read_lines", {kPath}, 1, 1, nullptr, 13, read_lines_body},
    {"ap_hostname_from_run_header", {kPath}, 1, 1, "Optional[str]", 18, hostname_body},
    {"ap_model_from_log", {kPath}, 1, 1, kPairStrBool, 27, model_body},
    {"primary_version_check", {kPath}, 1, 1, kPairStrBool, 40, primary_body},
    {"backup_version_check", {kPath}, 1, 1, kPairStrBool, 81, backup_body},
    {"cnssdaemon_log_present", {kPath}, 1, 1, "bool", 122, cnss_body},
    {"current_boot_partition", {kPath}, 1, 1, kPairStrBool, 129, boot_body},
    {"image_integrity_failed", {kPath}, 1, 1, "Optional[bool]", 137, integrity_body},
    {"part2_mem_available_mb", {kPath}, 1, 1, kPairFloatBool, 177, part2_body},
    {"part1_mem_available_mb", {kPath}, 1, 1, kPairFloatBool, 210, part1_body},
    {"analyze_logs",
     {{"log_dir", "str", ArgType::str}, {"enable_failed_aps", "Optional[List[Dict]]", ArgType::list_or_none}},
     2,
     1,
     nullptr,
     242,
     analyze_logs_body},
    {"ap_ip_from_run_header", {{"fp", "str", ArgType::str}}, 1, 1, "str", 656, ip_body},
};

// ---------------------------------------------------------------- import

// The module is one object per process: a second import (also after it was
// removed from sys.modules) gets the same object back without the execute
// step running again, and only the first interpreter may load it.
//
// The one thing that must be process-wide is which interpreter that is: it
// is read by every interpreter that tries to load the module, possibly under
// GILs of their own, hence atomic.  It is forgotten once the whole runtime is
// finalized, so that a host that initializes the interpreter again gets a
// working module in the new runtime.
//
// Which object is the module, and whether its execute step ran, belongs to
// the interpreter that loaded it: both are kept in that interpreter's own
// dictionary, as weak references, so the interpreter's finalization drops
// them with everything else it owns and a module that nothing reaches any
// more is freed (and the next import is a first one again).  As long as
// anything reaches the object, be it one of its functions, it is the one
// handed out.
//
// The module keeps no state block of its own: its functions reach the
// namespace through their type, and the type is held by the functions.
constexpr int64_t kNoInterpreter = -1;
std::atomic<int64_t> g_interpreter_id{kNoInterpreter};

// Keys in the interpreter's dictionary, named after the module so that no
// other extension's entry can be mistaken for them.
constexpr const char* kCreatedKey = "Quarnel.module";
constexpr const char* kExecutedKey = "Quarnel.executed";

// Run by the runtime at the very end of its finalization, when no
// interpreter is left: it touches no object, it only forgets.
void forget_runtime() { g_interpreter_id.store(kNoInterpreter); }

// The interpreter's dictionary (borrowed).  An interpreter without one
// cannot keep the module once per process, so the import fails.
PyObject* interpreter_dict() {
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!dict) PyErr_SetString(PyExc_ImportError, "init Quarnel: the interpreter keeps no per-interpreter data");
    return dict;
}

// The live object that KEY's weak reference names, as a new reference;
// nullptr with no error when there is none (never stored, or freed since).
PyObject* remembered(PyObject* dict, const char* key, bool& failed) {
    failed = false;
    PyObject* ref = PyDict_GetItemString(dict, key);  // borrowed; the keys are plain strings
    if (!ref) return nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* object = nullptr;
    if (PyWeakref_GetRef(ref, &object) < 0) failed = true;
    return object;
#else
    PyObject* object = PyWeakref_GetObject(ref);  // borrowed
    if (!object) {
        failed = true;
        return nullptr;
    }
    return object == Py_None ? nullptr : Py_NewRef(object);
#endif
}

bool remember(PyObject* dict, const char* key, PyObject* module) {
    Ref ref(PyWeakref_NewRef(module, nullptr));
    return ref && PyDict_SetItemString(dict, key, ref.get()) == 0;
}

bool copy_spec_attr(PyObject* spec, PyObject* module, const char* attr, const char* as, bool skip_none) {
    PyObject* value = PyObject_GetAttrString(spec, attr);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    Ref v(value);
    if (skip_none && value == Py_None) return true;
    return PyObject_SetAttrString(module, as, value) == 0;
}

PyObject* create(PyObject* spec) {
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0) return nullptr;
    int64_t first = kNoInterpreter;
    if (g_interpreter_id.compare_exchange_strong(first, id)) {
        // The first load in this runtime: the identity ends with it.  Should
        // the runtime have no room left for the hook, only a later runtime in
        // this process is refused.
        (void)Py_AtExit(forget_runtime);
    } else if (first != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        return nullptr;
    }
    PyObject* dict = interpreter_dict();
    if (!dict) return nullptr;
    bool failed = false;
    if (PyObject* loaded = remembered(dict, kCreatedKey, failed)) {
        // The import system gives a module that a create step hands back a
        // new, empty state block for its execute step, and forgets the one it
        // had without freeing it.  The module keeps nothing in it (its size is
        // zero: the block only tells the import system that the execute step
        // was entered), so the old block is freed here, the last moment
        // anything still points to it.
        PyMem_Free(PyModule_GetState(loaded));
        return loaded;
    }
    if (failed) return nullptr;

    Ref name(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    Ref module(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    if (!copy_spec_attr(spec, module.get(), "loader", "__loader__", false) ||
        !copy_spec_attr(spec, module.get(), "origin", "__file__", false) ||
        !copy_spec_attr(spec, module.get(), "parent", "__package__", false) ||
        !copy_spec_attr(spec, module.get(), "submodule_search_locations", "__path__", true) ||
        !remember(dict, kCreatedKey, module.get()))
        return nullptr;
    return module.release();
}

bool bind(PyObject* ns, const char* name, PyObject* value) {
    if (!value) return false;
    int rc = PyDict_SetItemString(ns, name, value);
    Py_DECREF(value);
    return rc == 0;
}

// from <module> import <name>: the interpreter's own ImportError when missing.
PyObject* import_from(PyObject* module, const char* name) {
    PyObject* v = PyObject_GetAttrString(module, name);
    if (!v && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, PyModule_GetName(module));
    }
    return v;
}

int exec_steps(PyObject* module) {
    int major = static_cast<int>((Py_Version >> 24) & 0xFF);
    int minor = static_cast<int>((Py_Version >> 16) & 0xFF);
    if (major != PY_MAJOR_VERSION || minor != PY_MINOR_VERSION) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                             "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                             PY_MAJOR_VERSION, PY_MINOR_VERSION, "Quarnel", "does not match", major, minor) < 0)
            return -1;
    }
    PyObject* ns = PyModule_GetDict(module);
    if (!ns) return -1;
    if (!bind(ns, "os", PyImport_ImportModule("os")) || !bind(ns, "re", PyImport_ImportModule("re")) ||
        !bind(ns, "string", PyImport_ImportModule("string")))
        return -1;
    Ref typing(PyImport_ImportModule("typing"));
    if (!typing) return -1;
    for (const char* name : {"Dict", "List", "Optional", "Tuple"})
        if (!bind(ns, name, import_from(typing.get(), name))) return -1;
    Ref datetime(PyImport_ImportModule("datetime"));
    if (!datetime || !bind(ns, "datetime", import_from(datetime.get(), "datetime"))) return -1;

    // Each function holds its type, and the type the module: the type lives
    // exactly as long as some function of it does.
    Ref function_type(reinterpret_cast<PyObject*>(new_function_type(module)));
    if (!function_type) return -1;
    for (const FunctionSpec& spec : kFunctions)
        if (!bind(ns, spec.name, new_function(reinterpret_cast<PyTypeObject*>(function_type.get()), &spec)))
            return -1;
    return 0;
}

int exec(PyObject* module) {
    PyObject* dict = interpreter_dict();
    if (!dict) return -1;
    bool failed = false;
    Ref executed(remembered(dict, kExecutedKey, failed));
    if (failed) return -1;
    if (executed.get() == module) return 0;
    if (executed) {
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'Quarnel' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    if (exec_steps(module) != 0 || !remember(dict, kExecutedKey, module)) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init Quarnel");
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- entry points

PyObject* module_create(PyObject* spec, PyModuleDef*) noexcept {
    return shielded<PyObject*>(nullptr, [&] { return create(spec); });
}

int module_exec(PyObject* module) noexcept {
    if (shielded<int>(-1, [&] { return exec(module); }) == 0) return 0;
    add_traceback("init Quarnel", 1, PyModule_GetDict(module));
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#if PY_VERSION_HEX >= 0x030C0000
    // Only the first interpreter may load the module.  Saying so lets the
    // import system refuse an isolated interpreter itself, before the create
    // step; an interpreter that shares the main one's rules (the embedding
    // API's Py_NewInterpreter) still reaches the create step and its refusal.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#if PY_VERSION_HEX >= 0x030D0000
    // The functions count on the GIL: a build without one turns it back on
    // while the module is loaded.
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "Quarnel",
    nullptr,  // no documentation string
    0,        // no state block: see the import section above
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace quarnel::module

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_Quarnel(void) {
    return PyModuleDef_Init(&quarnel::module::module_def);
}
