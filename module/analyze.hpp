// analyze_logs as the interpreter calls it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quarnel::module {

// Given the bound and type-checked (log_dir, enable_failed_aps).
PyObject* analyze_logs_body(PyObject* const* args);

}  // namespace quarnel::module
