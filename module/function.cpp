/*
 * Implements the callable type behind the module's functions. new_function_type makes the type
 * from the module, and new_function then makes an object that pairs a FunctionSpec with the
 * vectorcall entry point. A call enters function_vectorcall, which lets bind_and_run check count,
 * names and types before it runs the spec's body; on failure it adds the function's own traceback
 * entry. The attribute getters answer from the object's fields or from the same spec, so
 * introspection and binding agree.
 */
#include "module/function.hpp"

#include <cstddef>

#include "module/call.hpp"
#include "module/convert.hpp"

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
// Before 3.12 these constants come from structmember.h under unprefixed names; the aliases let one
// member table serve both.
#define Py_T_PYSSIZET T_PYSSIZET
#define Py_READONLY READONLY
#endif

namespace quarnel::module {

namespace {

// `vectorcall` is found by its offset, which function_members publishes, so the interpreter can
// call through it directly.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // Borrowed: it is neither visited nor freed.
    const FunctionSpec* spec;
    PyObject* name;         // also __qualname__
    PyObject* module_name;  // "Quarnel"
    PyObject* defaults;     // tuple or None
    PyObject* annotations;  // dict; the caller may fill it, so it may close a cycle
};

const char* plural(Py_ssize_t n) { return n == 1 ? "" : "s"; }

// Always returns NULL, so a caller can return its result directly. With two parameters of which
// one is required, three arguments give "takes at most 2 positional arguments (3 given)" and none
// gives "takes at least 1 positional argument (0 given)". When all parameters are required, both
// cases say "exactly".
PyObject* raise_count_error(const FunctionSpec* spec, bool too_many, Py_ssize_t given) {
    const char* how;
    Py_ssize_t expected;
    if (spec->nrequired == spec->nparams) {
        how = "exactly";
        expected = spec->nparams;
    } else if (too_many) {
        how = "at most";
        expected = spec->nparams;
    } else {
        how = "at least";
        expected = spec->nrequired;
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", spec->name, how,
                 expected, plural(expected), given);
    return nullptr;
}

// "Argument ... has incorrect type"; for an instance of a subclass of the
// expected built-in type, a note says why it is refused too.
bool check_type(const Param& p, PyObject* value) {
    // Only the exact type passes; a list parameter also takes None, which is its default.
    bool exact = p.type == ArgType::str ? PyUnicode_CheckExact(value)
                                        : (value == Py_None || PyList_CheckExact(value));
    if (exact) return true;
    const char* expected = p.type == ArgType::str ? "str" : "list";
    bool subclass = p.type == ArgType::str ? PyUnicode_Check(value) : PyList_Check(value);
    Ref type_name(PyType_GetName(Py_TYPE(value)));
    if (!type_name) return false;
    // The text belongs to `type_name`, which must stay alive until the message is formatted.
    const char* got = PyUnicode_AsUTF8(type_name.get());
    if (!got) return false;
    // Passing an int as `path` gives "Argument 'path' has incorrect type (expected str, got int)".
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", p.name,
                 expected, got);
    if (subclass) {
        // Exceptions carry notes since 3.11; a failure to add one keeps the TypeError.
#if PY_VERSION_HEX >= 0x030C0000
        PyObject* exc = PyErr_GetRaisedException();
#else
        PyObject *type, *exc, *tb;
        PyErr_Fetch(&type, &exc, &tb);
        // The fetched value may still be the bare message, so it is made a TypeError instance
        // before add_note is called on it.
        PyErr_NormalizeException(&type, &exc, &tb);
#endif
        // The method runs while the TypeError is set aside, since calling into the interpreter
        // with an error pending could lose it.
        Ref r(PyObject_CallMethod(exc, "add_note", "s",
                                  p.type == ArgType::str
                                      ? "Subclasses of built-in types are not accepted: pass an exact str."
                                      : "Subclasses of built-in types are not accepted: pass an exact list."));
        // Before 3.11 there is no add_note, and the AttributeError that follows is dropped here.
        if (!r) PyErr_Clear();
#if PY_VERSION_HEX >= 0x030C0000
        PyErr_SetRaisedException(exc);
#else
        PyErr_Restore(type, exc, tb);
#endif
    }
    return false;
}

// Positional arguments from the left, then keywords by exact name, then
// defaults; the first problem raises before the body runs.  NULL with the
// interpreter's error set when the call fails.
PyObject* bind_and_run(const FunctionSpec* spec, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    // nargsf can carry a flag bit beside the count; the macro removes it.
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // Borrowed references, which the caller keeps alive during the call. The two slots match
    // FunctionSpec::params, so nparams must not exceed 2.
    PyObject* values[2] = {nullptr, nullptr};
    // Checked before the copy, which would otherwise write past `values`.
    if (nargs > spec->nparams) return raise_count_error(spec, true, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = args[i];
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            int index = -1;
            for (int i = 0; i < spec->nparams; ++i) {
                if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, spec->params[i].name) == 0) {
                    index = i;
                    break;
                }
            }
            if (index < 0) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", spec->name, key);
                return nullptr;
            }
            // A filled slot means that the parameter was already given, by position or by an
            // earlier keyword.
            if (values[index]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", spec->name, key);
                return nullptr;
            }
            // Keyword values follow the positional ones in `args`. For analyze_logs(d,
            // enable_failed_aps=x), nargs is 1 and k is 0, so args[1] goes to values[1].
            values[index] = args[nargs + k];
        }
    }
    // No reference is taken for None, as the slots are borrowed. The loop starts after the
    // required parameters, so a missing required one stays NULL for the check below.
    for (int i = spec->nrequired; i < spec->nparams; ++i)
        if (!values[i]) values[i] = Py_None;
    for (int i = 0; i < spec->nrequired; ++i) {
        if (!values[i]) {
            // Counts the filled slots up to the first gap, so defaults and keywords after it do
            // not count: analyze_logs(enable_failed_aps=x) reports 0 given.
            Py_ssize_t given = 0;
            while (given < spec->nparams && values[given]) ++given;
            return raise_count_error(spec, false, given);
        }
    }
    // Defaults are checked too, so an optional parameter needs a type that accepts None, as
    // list_or_none does.
    for (int i = 0; i < spec->nparams; ++i)
        if (!check_type(spec->params[i], values[i])) return nullptr;
    return spec->body(values);
}

// The namespace of the module the function belongs to, reached through its
// type, which was made from the module.
PyObject* namespace_of(PyObject* function) noexcept {
    PyObject* module = PyType_GetModule(Py_TYPE(function));  // borrowed
    if (!module) {
        // The failed lookup set an error that would otherwise be pending while the function runs;
        // the call goes on without a namespace.
        PyErr_Clear();
        return nullptr;
    }
    return PyModule_GetDict(module);
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    const FunctionSpec* spec = reinterpret_cast<FunctionObject*>(callable)->spec;
    // Must stay alive until the traceback entry below is added, since add_traceback asks Call for
    // the namespace.
    Call call(namespace_of(callable));
    PyObject* result = shielded<PyObject*>(nullptr, [&] { return bind_and_run(spec, args, nargsf, kwnames); });
    // Added after the entries of inner operations, so it ends up outermost. Calls refused during
    // binding get it as well.
    if (!result) add_module_traceback(spec->name, spec->traceback_line);
    return result;
}

int function_traverse(PyObject* op, visitproc visit, void* arg) noexcept {
    auto* self = reinterpret_cast<FunctionObject*>(op);
    // An instance owns a reference to its heap type. The type refers to the module, whose
    // namespace holds the functions, so without this visit the collector could not free that
    // cycle.
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(self->name);
    Py_VISIT(self->module_name);
    Py_VISIT(self->defaults);
    Py_VISIT(self->annotations);
    return 0;
}

// Only the annotations can close a cycle: the other members are strings and
// a tuple of None, which refer to nothing.  They stay, so that a function
// cleared while a finaliser can still reach it keeps its name.
int function_clear(PyObject* op) noexcept {
    Py_CLEAR(reinterpret_cast<FunctionObject*>(op)->annotations);
    return 0;
}

void function_dealloc(PyObject* op) noexcept {
    auto* self = reinterpret_cast<FunctionObject*>(op);
    PyTypeObject* tp = Py_TYPE(op);
    // Untracked first, so that the collector cannot visit the object while its members are being
    // released.
    PyObject_GC_UnTrack(op);
    Py_XDECREF(self->name);
    Py_XDECREF(self->module_name);
    Py_XDECREF(self->defaults);
    // May be NULL already, after function_clear.
    Py_XDECREF(self->annotations);
    tp->tp_free(op);
    // Gives back the instance's reference to its type. It comes last because the type may go with
    // it, and its tp_free is needed just before.
    Py_DECREF(tp);
}

PyObject* function_repr(PyObject* op) noexcept {
    auto* self = reinterpret_cast<FunctionObject*>(op);
    return PyUnicode_FromFormat("<function Quarnel.%U>", self->name);
}

// Bound like a static method: looked up on a class or an instance, it stays
// the same function.
PyObject* function_descr_get(PyObject* op, PyObject*, PyObject*) noexcept { return Py_NewRef(op); }

PyObject* get_name(PyObject* op, void*) noexcept { return Py_NewRef(reinterpret_cast<FunctionObject*>(op)->name); }
PyObject* get_module(PyObject* op, void*) noexcept {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(op)->module_name);
}
PyObject* get_none(PyObject*, void*) noexcept { Py_RETURN_NONE; }
PyObject* get_defaults(PyObject* op, void*) noexcept {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(op)->defaults);
}
// A function whose annotations were cleared to break a cycle gets a new,
// empty dict, as a Python function does.
PyObject* get_annotations(PyObject* op, void*) noexcept {
    auto* self = reinterpret_cast<FunctionObject*>(op);
    if (!self->annotations) {
        // The new dict is stored, so what a caller writes into it is still there at the next read.
        self->annotations = PyDict_New();
        if (!self->annotations) return nullptr;
    }
    return Py_NewRef(self->annotations);
}

// inspect.signature() and help() read this; built on demand from the function table.
PyObject* build_signature(PyObject* op) {
    // Makes the same calls as Python code would: one inspect.Parameter for each parameter, then
    // inspect.Signature over the list. Every intermediate object sits in a Ref, so a failure at
    // any step returns NULL with the error pending and leaks nothing.
    auto* self = reinterpret_cast<FunctionObject*>(op);
    const FunctionSpec* spec = self->spec;
    Ref inspect(PyImport_ImportModule("inspect"));
    if (!inspect) return nullptr;
    Ref parameter(PyObject_GetAttrString(inspect.get(), "Parameter"));
    Ref signature(PyObject_GetAttrString(inspect.get(), "Signature"));
    if (!parameter || !signature) return nullptr;
    Ref kind(PyObject_GetAttrString(parameter.get(), "POSITIONAL_OR_KEYWORD"));
    Ref params(PyList_New(0));
    if (!kind || !params) return nullptr;
    for (int i = 0; i < spec->nparams; ++i) {
        Ref kwargs(Py_BuildValue("{s:s}", "annotation", spec->params[i].annotation));
        if (!kwargs) return nullptr;
        // A required parameter gets no "default" key at all, because passing None would show it as
        // optional.
        if (i >= spec->nrequired && PyDict_SetItemString(kwargs.get(), "default", Py_None) != 0) return nullptr;
        Ref posargs(Py_BuildValue("(sO)", spec->params[i].name, kind.get()));
        if (!posargs) return nullptr;
        Ref p(PyObject_Call(parameter.get(), posargs.get(), kwargs.get()));
        if (!p || PyList_Append(params.get(), p.get()) != 0) return nullptr;
    }
    // Signature takes the whole list as one argument, hence the tuple of one.
    Ref posargs(PyTuple_Pack(1, params.get()));
    Ref kwargs(PyDict_New());
    if (!posargs || !kwargs) return nullptr;
    // Without an annotation the keyword is left out, so Signature records none instead of None.
    if (spec->return_annotation) {
        Ref ret(PyUnicode_FromString(spec->return_annotation));
        if (!ret || PyDict_SetItemString(kwargs.get(), "return_annotation", ret.get()) != 0) return nullptr;
    }
    return PyObject_Call(signature.get(), posargs.get(), kwargs.get());
}

PyObject* get_signature(PyObject* op, void*) noexcept {
    return shielded<PyObject*>(nullptr, [&] { return build_signature(op); });
}

// Pickled by name, like any module-level function.
PyObject* function_reduce(PyObject* op, PyObject*) noexcept {
    // A plain string from __reduce__ makes pickle store a global name, looked up in the module
    // that __module__ gives. Loading therefore yields the existing function, not a copy.
    return Py_NewRef(reinterpret_cast<FunctionObject*>(op)->name);
}

// The null setters make these attributes read-only. The annotations dict itself can still be
// changed through the reference it hands out.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_name, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_none, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A type made from a spec learns where its vectorcall pointer lies through this specially named
// member, which has to be a read-only Py_ssize_t.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, static_cast<Py_ssize_t>(offsetof(FunctionObject, vectorcall)), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// PyVectorcall_Call as the call slot sends calls made with a tuple and a dict through
// function_vectorcall too, so both call styles follow the same binding rules.
PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_getset, function_getset},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {0, nullptr},
};

// Instantiation from Python is disallowed because such an object would have no spec to run. The
// type is immutable and, without the base-type flag, cannot be subclassed.
PyType_Spec function_spec = {
    "Quarnel.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

}  // namespace

// Tying the type to `module` is what lets namespace_of find the module again.
PyTypeObject* new_function_type(PyObject* module) {
    return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &function_spec, nullptr));
}

// Everything the fields need is built first in Refs, so an early return cleans up by itself and
// function_dealloc does not meet an object with unset fields.
PyObject* new_function(PyTypeObject* type, const FunctionSpec* spec) {
    Ref annotations(PyDict_New());
    if (!annotations) return nullptr;
    for (int i = 0; i < spec->nparams; ++i) {
        Ref a(PyUnicode_FromString(spec->params[i].annotation));
        if (!a || PyDict_SetItemString(annotations.get(), spec->params[i].name, a.get()) != 0) return nullptr;
    }
    if (spec->return_annotation) {
        Ref a(PyUnicode_FromString(spec->return_annotation));
        if (!a || PyDict_SetItemString(annotations.get(), "return", a.get()) != 0) return nullptr;
    }
    Ref defaults;
    // One None for each optional parameter: analyze_logs has 2 parameters and 1 required, which
    // gives (None,). A function without optional ones has None here, as a Python function does.
    if (spec->nrequired < spec->nparams) {
        defaults = Ref(PyTuple_New(spec->nparams - spec->nrequired));
        if (!defaults) return nullptr;
        for (Py_ssize_t i = 0; i < spec->nparams - spec->nrequired; ++i)
            PyTuple_SET_ITEM(defaults.get(), i, Py_NewRef(Py_None));
    } else {
        defaults = Ref(Py_NewRef(Py_None));
    }
    Ref name(PyUnicode_FromString(spec->name));
    Ref module_name(PyUnicode_FromString("Quarnel"));
    if (!name || !module_name) return nullptr;

    // The fields after the header come uninitialized, so all of them are set below. The allocation
    // also takes the reference to `type` that function_dealloc gives back.
    auto* self = PyObject_GC_New(FunctionObject, type);
    if (!self) return nullptr;
    self->vectorcall = function_vectorcall;
    self->spec = spec;
    // release() hands ownership to the object, so the Refs free nothing on return.
    self->name = name.release();
    self->module_name = module_name.release();
    self->defaults = defaults.release();
    self->annotations = annotations.release();
    // Tracking comes last, because from here on the collector may call function_traverse and read
    // every field.
    PyObject_GC_Track(self);
    return reinterpret_cast<PyObject*>(self);
}

}  // namespace quarnel::module
