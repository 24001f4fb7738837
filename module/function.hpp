// The module's function objects: a callable type of our own, so that each
// function carries the introspection attributes of a Python function
// (__defaults__, __annotations__, ...) and binds its arguments by the
// module's own rules before the body runs.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quarnel::module {

enum class ArgType { str, list_or_none };

struct Param {
    const char* name;
    const char* annotation;
    ArgType type;
};

struct FunctionSpec {
    const char* name;
    Param params[2];
    int nparams;
    int nrequired;                  // the parameters after these default to None
    const char* return_annotation;  // nullptr: none
    int traceback_line;
    // The body, given bound and type-checked arguments (nparams of them).
    PyObject* (*body)(PyObject* const* args);
};

// The function type of `module` (a new reference), made from it: each of
// its functions reaches the module through its type.
PyTypeObject* new_function_type(PyObject* module);
// A new function object of `type` for `spec` (which must outlive it).
PyObject* new_function(PyTypeObject* type, const FunctionSpec* spec);

}  // namespace quarnel::module
