// The body of analyze_logs: the caller's enable-mode entries taken in, the
// core's whole-call run, and the records handed back as dictionaries.
#include "module/analyze.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "sys/system.hpp"
#include "module/convert.hpp"
#include "module/trace_out.hpp"
#include "run/analyze_logs.hpp"

namespace quarnel::module {

namespace {

// The caller's enable-mode entries, read by .get with the interpreter's truth
// test for the defaults.  The values themselves (not their text) go back in
// the returned records.
struct CallerEntry {
    Ref name, model, ip;
    Ref model_error;  // the exception str(model) raised, raised again later
};

Ref get_or_default(PyObject* entry, const char* key, const char* fallback) {
    Ref get(check(PyObject_GetAttrString(entry, "get")));
    Ref value(check(PyObject_CallFunction(get.get(), "s", key)));
    int truth = PyObject_IsTrue(value.get());
    if (truth < 0) throw HostError();
    if (truth) return value;
    return Ref(check(PyUnicode_FromString(fallback)));
}

// str() of the value, as UTF-8.  Surrogate escapes (the undecodable bytes of a
// file name, say) become their bytes again, so that the summary file refuses
// them where it refuses the same name read from the disk.
std::string text_form(PyObject* value) {
    Ref s(check(PyObject_Str(value)));
    Ref bytes(check(PyUnicode_AsEncodedString(s.get(), "utf-8", "surrogateescape")));
    return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

PyObject* record(const report::VulnerableRow& row, const std::vector<CallerEntry>& callers) {
    Ref d(check(PyDict_New()));
    auto put = [&](const char* key, PyObject* value) {
        Ref v(check(value));
        if (PyDict_SetItemString(d.get(), key, v.get()) != 0) throw HostError();
    };
    if (row.ap.kind == analysis::ApRef::enable_mode) {
        const CallerEntry& c = callers[row.ap.index];
        put("ap_name", Py_NewRef(c.name.get()));
        put("ap_model", Py_NewRef(c.model.get()));
        put("ap_ip", Py_NewRef(c.ip.get()));
    } else {
        put("ap_name", to_str(row.ap_name));
        put("ap_model", to_str(row.ap_model));
        put("ap_ip", to_str(row.ap_ip));
    }
    put("recovery", to_str(row.recovery));
    put("active_boot_part", to_str(row.active_boot_part));
    put("partition_note", to_str(row.partition_note));
    return d.release();
}

// Regular-file logs are read on a few worker threads, ahead of this thread,
// which writes the trace and builds the records: a site of many small logs
// spent most of its time in the reads' system calls, each leaving and
// entering the interpreter.  A few are enough to keep ahead of this thread;
// more only cost memory and start-up.  Anything else (a FIFO above all) is
// read here, with the interpreter as its host, exactly as before: its wait
// lets other threads run, and a signal's handlers act on it.  Only while the
// trace runs none of the caller's code: a caller's stream may act on a log
// once the trace has named it, and must find it unread then.
unsigned reader_count() {
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(cores, 2u, 4u);
}

// With workers reading, asked before each log with the interpreter's lock
// held, and every 20 ms while this thread waits for a worker, with the lock
// released.
class HostTurns final : public analysis::Observer {
public:
    bool on_caller_should_stop() override {
        // While waiting: a signal's handlers run now, and one that raises
        // (Ctrl-C) ends the call with its exception.
        if (sys::host_stops_while_left()) return true;
        // With the lock held: when the workers keep ahead, this thread
        // would hold it for the whole call; as when it read every log
        // itself, the interpreter's other threads get a turn every few
        // milliseconds (held trace lines go out first).
        const auto now = std::chrono::steady_clock::now();
        if (now - turn_ >= std::chrono::milliseconds(5)) {
            turn_ = now;
            sys::Blocking give_a_turn;
        }
        return false;
    }

private:
    std::chrono::steady_clock::time_point turn_ = std::chrono::steady_clock::now();
};

void reading_threads(analysis::RunOptions& options) {
    options.jobs = reader_count();
    options.others_on_caller = true;
    // Enough to keep every worker busy.
    options.read_ahead = 256;
}

}  // namespace

PyObject* analyze_logs_body(PyObject* const* a) {
    PyObject* log_dir = a[0];
    PyObject* aps = a[1];
    std::vector<CallerEntry> callers;
    StdoutSink sink;
    try {
        std::string dir = fs_path(log_dir);
        run::Intake intake = [&]() {
            // The caller's code runs next: the trace so far is out before it.
            sink.finish();
            std::vector<analysis::EnableFailedAp> out;
            if (aps == Py_None) return out;
            // Indexing the live list, as a for loop over it would.
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(aps); ++i) {
                Ref entry(Py_NewRef(PyList_GET_ITEM(aps, i)));
                CallerEntry c;
                c.name = get_or_default(entry.get(), "name", "UNKNOWN");
                c.model = get_or_default(entry.get(), "model", "UNKNOWN");
                c.ip = get_or_default(entry.get(), "ip", "");
                // The key of the entry needs the name's and the IP's text now;
                // the model's is first needed by the status table.
                analysis::EnableFailedAp ap{text_form(c.name.get()), std::nullopt, text_form(c.ip.get())};
                try {
                    ap.model = text_form(c.model.get());
                } catch (const HostError&) {
                    // Kept, and raised where the status table writes the model.
                    c.model_error = Ref(take_pending_exception());
                }
                out.push_back(std::move(ap));
                callers.push_back(std::move(c));
            }
            return out;
        };
        // None of the module's outputs shows a line number.
        run::Options options;
        options.analysis.line_numbers = false;
        HostTurns host_turns;
        if (sink.runs_no_caller_code()) {
            reading_threads(options.analysis);
            options.observer = &host_turns;
        }
        run::Result result = run::analyze_logs(dir, sink, intake, options);
        sink.finish();
        // The records carry copies of all they show: the fleet goes before
        // the interpreter's objects are built, and each row once it is one,
        // so that the call's peak holds the product and the records not both.
        result.fleet = analysis::AnalysedFleet();
        Ref rows(check(PyList_New(0)));
        for (report::VulnerableRow& row : result.rows) {
            Ref r(record(row, callers));
            if (PyList_Append(rows.get(), r.get()) != 0) throw HostError();
            row = report::VulnerableRow();
        }
        Ref path(result.summary_file.empty() ? check(PyUnicode_New(0, 0)) : fs_to_str(result.summary_file));
        return pair(rows.release(), path.release());
    } catch (const TextlessValue& e) {
        // The trace it holds was written before the error: a failure to
        // write it out comes first.
        if (sink.finish_after_error()) return nullptr;
        restore_exception(callers[e.entry].model_error.release());
        return nullptr;
    } catch (...) {
        if (sink.finish_after_error()) return nullptr;
        set_error_from_current(nullptr);
        return nullptr;
    }
}

}  // namespace quarnel::module
