#include "module/trace_out.hpp"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>

namespace quarnel::module {

namespace {

// What a write of the held lines may reach before it is written out.
constexpr std::size_t kHoldBytes = std::size_t{64} << 10;

// Whether the bytes are UTF-8 that the interpreter decodes without an error
// handler: no lone surrogates, no overlong forms, nothing above U+10FFFF.
bool strict_utf8(std::string_view s, bool& ascii) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    ascii = true;
    while (p < end) {
        // Eight ASCII bytes at a time, the usual case.
        if (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            if ((w & 0x8080808080808080ULL) == 0) {
                p += 8;
                continue;
            }
        }
        unsigned c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        ascii = false;
        std::size_t n;
        unsigned lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;  // U+D800..U+DFFF are not characters
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) <= n) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (std::size_t k = 2; k <= n; ++k)
            if (p[k] < 0x80 || p[k] > 0xBF) return false;
        p += n + 1;
    }
    return true;
}

// "UTF-8", "utf_8", "utf8" alike.
std::string codec_key(PyObject* name) {
    Py_ssize_t size = 0;
    const char* s = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &size) : nullptr;
    if (!s) {
        PyErr_Clear();
        return {};
    }
    std::string key;
    for (Py_ssize_t i = 0; i < size; ++i) {
        char c = s[i];
        if (c == '-' || c == '_' || c == ' ') continue;
        key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return key;
}

Ref attribute(PyObject* obj, PyObject* name) {
    Ref v(PyObject_GetAttr(obj, name));
    if (!v) PyErr_Clear();
    return v;
}

// Where the next trace line goes, looked up anew as print would.  A long
// analysis stays interruptible: a pending Ctrl-C ends the call here, between
// two trace lines, as it would end a loop in Python.
PyObject* stdout_between_lines() {
    if (PyErr_CheckSignals() != 0) throw HostError();
    PyObject* out = PySys_GetObject("stdout");  // borrowed
    if (!out) {
        PyErr_SetString(PyExc_RuntimeError, "lost sys.stdout");
        throw HostError();
    }
    return out;
}

}  // namespace

StdoutSink::StdoutSink() noexcept : call_(Call::current()) {
    if (call_) previous_ = call_->hold(this);
}

StdoutSink::~StdoutSink() {
    if (call_) call_->hold(previous_);
}

bool StdoutSink::look_up_io() {
    if (io_looked_up_) return names_[0].get() != nullptr;
    io_looked_up_ = true;
    static constexpr const char* kNames[] = {"write", "flush", "closed", "buffer", "raw", "encoding"};
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
        names_[i] = Ref(PyUnicode_InternFromString(kNames[i]));
        if (!names_[i]) {
            PyErr_Clear();
            names_[0] = Ref();
            return false;
        }
    }
    Ref io(PyImport_ImportModule("_io"));
    if (!io) {
        PyErr_Clear();
        names_[0] = Ref();
        return false;
    }
    auto type = [&](const char* name) {
        Ref t(PyObject_GetAttrString(io.get(), name));
        if (!t) PyErr_Clear();
        return t;
    };
    string_io_ = type("StringIO");
    text_wrapper_ = type("TextIOWrapper");
    buffered_writer_ = type("BufferedWriter");
    buffered_random_ = type("BufferedRandom");
    file_io_ = type("FileIO");
    return true;
}

// The object's own attributes override its type's methods: a "write" or
// "flush" put on the instance is the caller's code.
bool StdoutSink::own_methods_only(PyObject* obj) {
    Ref dict(PyObject_GenericGetDict(obj, nullptr));
    if (!dict) {
        PyErr_Clear();
        return false;
    }
    if (!PyDict_Check(dict.get())) return false;
    for (const Ref* name : {&names_[kWrite], &names_[kFlush]}) {
        if (PyDict_GetItemWithError(dict.get(), name->get())) return false;
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
    }
    return true;
}

StdoutSink::Kind StdoutSink::classify(PyObject* out) {
    // Lines are held only where the call writes them out before leaving.
    if (!call_ || !look_up_io()) return Kind::other;
    auto is = [](PyObject* obj, const Ref& type) { return type && reinterpret_cast<PyObject*>(Py_TYPE(obj)) == type.get(); };
    if (is(out, string_io_)) return own_methods_only(out) ? Kind::text_io : Kind::other;
    if (!is(out, text_wrapper_) || !own_methods_only(out)) return Kind::other;
    Ref closed = attribute(out, names_[kClosed].get());
    if (!closed || closed.get() != Py_False) return Kind::other;
    Ref buffer = attribute(out, names_[kBuffer].get());
    if (!buffer || !(is(buffer.get(), buffered_writer_) || is(buffer.get(), buffered_random_)) ||
        !own_methods_only(buffer.get()))
        return Kind::other;
    Ref raw = attribute(buffer.get(), names_[kRaw].get());
    if (!raw || !is(raw.get(), file_io_) || !own_methods_only(raw.get())) return Kind::other;
    Ref encoding = attribute(out, names_[kEncoding].get());
    if (!encoding) return Kind::other;
    // The verdict on a name is kept: a stream keeps its encoding object
    // until it is reconfigured, which gives it a new one.
    if (encoding.get() != last_encoding_.get()) {
        const std::string key = codec_key(encoding.get());
        last_kind_ = key == "utf8"                                      ? Kind::text_io_utf8
                     : key == "ascii" || key == "usascii" || key == "646" ? Kind::text_io_ascii
                                                                        : Kind::other;
        last_encoding_ = std::move(encoding);
    }
    return last_kind_;
}

bool StdoutSink::fits(std::string_view block) const noexcept {
    if (kind_ == Kind::text_io) return true;  // a StringIO takes surrogates as they come
    bool ascii = false;
    if (!strict_utf8(block, ascii)) return false;
    return kind_ == Kind::text_io_utf8 || ascii;
}

void StdoutSink::raise_kept() {
    if (!kept_error_) return;
    restore_exception(kept_error_.release());
    throw HostError();
}

void StdoutSink::line(std::string_view text) {
    raise_kept();
    PyObject* out = stdout_between_lines();  // borrowed
    if (out == Py_None) return;
    Ref keep(Py_NewRef(out));  // a write may replace sys.stdout
    Ref s(check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape")));
    if (PyFile_WriteObject(s.get(), out, Py_PRINT_RAW) != 0) throw HostError();
    if (PyFile_WriteString("\n", out) != 0) throw HostError();
}

void StdoutSink::lines(std::string_view block, std::span<const std::size_t> ends) {
    raise_kept();
    if (!held_.empty()) {
        // Nothing but the core has run since the held lines were taken, so
        // sys.stdout and what it is are as they were then.
        if (PySys_GetObject("stdout") == held_to_.get() && fits(block)) {
            held_ += block;
            if (held_.size() >= kHoldBytes) finish();
            return;
        }
        finish();
    }
    PyObject* out = stdout_between_lines();  // borrowed
    if (out == Py_None) return;
    kind_ = classify(out);
    if (kind_ != Kind::other && fits(block)) {
        held_to_ = Ref(Py_NewRef(out));
        held_.assign(block);
        if (held_.size() >= kHoldBytes) finish();
        return;
    }
    std::size_t start = 0;
    for (std::size_t end : ends) {
        line(block.substr(start, end - start));
        start = end + 1;
    }
}

bool StdoutSink::dropping() {
    raise_kept();
    if (!held_.empty()) return false;
    // As lines() would begin: the signal check, then sys.stdout as it is.
    PyObject* out = stdout_between_lines();  // borrowed
    return out == Py_None;
}

void StdoutSink::finish() {
    raise_kept();
    if (held_.empty()) return;
    Ref out(held_to_.release());
    // Emptied before the write: a failed write loses its lines, as a failed
    // print() does, and leaves nothing to write again.
    Ref s(PyUnicode_DecodeUTF8(held_.data(), static_cast<Py_ssize_t>(held_.size()), "surrogateescape"));
    held_.clear();
    if (!s) throw HostError();
    if (PyFile_WriteObject(s.get(), out.get(), Py_PRINT_RAW) != 0) throw HostError();
}

void StdoutSink::before_leaving() noexcept {
    if (held_.empty()) return;
    try {
        finish();
    } catch (const HostError&) {
        // Raised at the next trace line, or when the call ends.
        kept_error_ = Ref(take_pending_exception());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        kept_error_ = Ref(take_pending_exception());
    }
}

bool StdoutSink::runs_no_caller_code() {
    PyObject* out = PySys_GetObject("stdout");  // borrowed
    if (!out) return false;
    return out == Py_None || classify(out) != Kind::other;
}

bool StdoutSink::finish_after_error() noexcept {
    if (kept_error_) {
        Ref dropped(PyErr_Occurred() ? take_pending_exception() : nullptr);
        restore_exception(kept_error_.release());
        return true;
    }
    if (held_.empty()) return false;
    Ref pending(PyErr_Occurred() ? take_pending_exception() : nullptr);
    try {
        finish();
    } catch (const HostError&) {
        return true;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return true;
    }
    if (pending) restore_exception(pending.release());
    return false;
}

}  // namespace quarnel::module
