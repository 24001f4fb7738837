#include "module/call.hpp"

namespace quarnel::module {

namespace {
constinit thread_local Call* t_call = nullptr;
}  // namespace

Call::Call(PyObject* globals) noexcept : scope_(*this), outer_(t_call), globals_(globals) { t_call = this; }

Call::~Call() { t_call = outer_; }

PyObject* Call::globals() noexcept { return t_call ? t_call->globals_ : nullptr; }

Call* Call::current() noexcept { return t_call; }

void Call::leave() noexcept {
    // What the trace holds goes out while this thread still runs alone:
    // another thread may look at the stream as soon as the lock is free.
    if (held_) held_->before_leaving();
    saved_ = PyEval_SaveThread();
}

void Call::enter() noexcept {
    PyEval_RestoreThread(saved_);
    saved_ = nullptr;
}

bool Call::keep_going_after_signal() noexcept { return PyErr_CheckSignals() == 0; }

}  // namespace quarnel::module
