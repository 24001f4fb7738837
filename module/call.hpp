// One call of a module function, on the caller's thread: the interpreter as
// the core's host for the length of the call, and the module namespace that
// the call's traceback entries are made in.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "sys/system.hpp"

namespace quarnel::module {

// The core leaves the interpreter around its blocking system calls, as the
// interpreter's own file objects do: the lock is released, so that other
// threads run while a read waits on a slow file, and taken back before the
// core touches an object again.  A signal that interrupts such a call runs
// the interpreter's handlers, and one that raises (Ctrl-C) ends the call.
// Output that holds back what it was given, while nothing else can run,
// and must write it out before the call lets other threads run.
class HeldOutput {
public:
    virtual void before_leaving() noexcept = 0;

protected:
    ~HeldOutput() = default;
};

class Call final : public sys::Host {
public:
    // `globals`: the namespace of the module whose function is called (may
    // be null: the builtins stand in).
    explicit Call(PyObject* globals) noexcept;
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call();

    // The namespace of the innermost call running on this thread, or null.
    static PyObject* globals() noexcept;
    // The innermost call running on this thread, or null.
    static Call* current() noexcept;

    // The output written out before each leave; the previous one is returned.
    HeldOutput* hold(HeldOutput* out) noexcept {
        HeldOutput* was = held_;
        held_ = out;
        return was;
    }

    void leave() noexcept override;
    void enter() noexcept override;
    bool keep_going_after_signal() noexcept override;

private:
    sys::HostScope scope_;
    Call* outer_;
    PyObject* globals_;
    PyThreadState* saved_ = nullptr;
    HeldOutput* held_ = nullptr;
};

}  // namespace quarnel::module
