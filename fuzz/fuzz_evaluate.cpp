// Fuzz target for the per-AP verdict: evidence built from the input, judged,
// and compared with a second implementation written straight from the
// decision rules (target partition, the three failure groups, the image and
// flash decision table read row by row, and the recovery table).
//
// The evidence has the shapes the driver gives it: every free-space number
// comes with its low flag, and the boot flag with the partition text.  By
// default the flags are the ones the extractors would compute; one input bit
// lets them vary on their own, since the rules read the flags, not the
// numbers, wherever they name a flag.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "analysis/evaluate.hpp"
#include "analysis/fleet.hpp"
#include "report/texts.hpp"

namespace {

namespace an = quarnel::analysis;

// ---------------------------------------------------------------- evidence

double pick_mb(FuzzedDataProvider& in) {
    // The numbers around the two thresholds matter most; the rest covers
    // what a usage listing can spell (never negative, never NaN; inf for a
    // figure too large for a double).
    static const double kNear[] = {
        0.0,
        1e-300,
        19.9,
        19.99,
        19.999999999999,
        std::nextafter(20.0, 0.0),
        20.0,
        std::nextafter(20.0, 100.0),
        20.05,
        79.9,
        79.95,
        79.99,
        std::nextafter(80.0, 0.0),
        80.0,
        std::nextafter(80.0, 100.0),
        80.05,
        150.7,
        1536.0,
        1e16,
        std::numeric_limits<double>::max(),
        std::numeric_limits<double>::infinity(),
    };
    // The selector and the draws below come from the fuzz input. Once that input is used up each
    // draw gives its lowest value, so an exhausted input yields case 0 and the first entry, 0.0.
    switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
        return in.PickValueInArray(kNear);
    case 1:
        return in.ConsumeFloatingPointInRange(19.0, 21.0);
    case 2:
        return in.ConsumeFloatingPointInRange(79.0, 81.0);
    default: {
        // Any non-negative, non-NaN double, from its bits.
        std::uint64_t bits = in.ConsumeIntegral<std::uint64_t>() & ~(std::uint64_t{1} << 63);
        // The bits are copied, not converted, so subnormals and huge values occur too. The cleared
        // top bit is the sign, which rules out negatives; a NaN pattern such as 0x7FF8000000000000
        // survives that mask and is turned into infinity below.
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return std::isnan(v) ? std::numeric_limits<double>::infinity() : v;
    }
    }
}

std::optional<bool> pick_flag(FuzzedDataProvider& in) {
    // Three outcomes, because a fact that is absent must be tried apart from one that is false.
    switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:
        return std::nullopt;
    case 1:
        return false;
    default:
        return true;
    }
}

std::optional<std::string> pick_part(FuzzedDataProvider& in) {
    // Two of the eight values go to each real partition name, so the branches that depend on them
    // are reached often; one gives no text, one a near miss and two arbitrary bytes.
    switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0:
        return std::nullopt;
    case 1:
    case 2:
        return "part1";
    case 3:
    case 4:
        return "part2";
    case 5:
        // Near misses by case, blanks, prefix or surrounding text. The reference compares the
        // whole text, so each of these counts as an unknown partition and leaves part2 as the
        // target.
        return std::string(in.PickValueInArray({"", "Part1", "part2 ", " part1", "part10", "BOOT path-list: part1"}));
    default:
        return in.ConsumeRandomLengthString(16);
    }
}

std::optional<std::string> pick_image(FuzzedDataProvider& in) {
    // The image text is drawn independently of its buggy flag and is not carried into Evidence, so
    // the expected verdict cannot depend on it.
    if (!in.ConsumeBool()) return std::nullopt;
    return std::string(in.PickValueInArray({"17.12.4.212", "17.9.4.100", "17.15.5.1", "9.1.2.3", "17.12.4"}));
}

// The facts of one log, bound as the reference below reads them.
struct Evidence {
    std::optional<bool> ap_model_check;
    bool cnss = false;
    std::optional<bool> prim_buggy, back_buggy, part1, integ_fail, mem_low, part1_mem_low;
    std::optional<std::string> part;
    std::optional<double> mem_mb, part1_mem_mb;
};

// The order of the draws decides which input bytes become which fact: adding or moving one makes a
// saved input build different evidence.
an::Facts build(FuzzedDataProvider& in) {
    an::Facts f;
    // Drawn once for the whole evidence: it frees the boot flag and both low flags together, or
    // ties all three to their values.
    const bool free_flags = in.ConsumeBool();
    std::optional<bool> model_check = pick_flag(in);
    if (model_check) f.model = std::pair{std::string(*model_check ? "(zr4ma)" : "(zr2x)"), *model_check};
    if (in.ConsumeBool()) f.hostname = "ap-lab-05";
    f.ip = in.ConsumeBool() ? "10.20.30.15" : "";
    f.cnss = in.ConsumeBool();
    f.primary.image = pick_image(in);
    f.primary.buggy = pick_flag(in);
    f.backup.image = pick_image(in);
    f.backup.buggy = pick_flag(in);
    // The extractors give each value with its flag; a flag that disagrees
    // with its value is still tried, since the verdict must follow the flag.
    if (std::optional<std::string> part = pick_part(in))
        f.boot = std::pair{*part, free_flags ? in.ConsumeBool() : *part == "part1"};
    f.integrity_failed = pick_flag(in);
    // Sets number and flag together or leaves both out. The tied flag is a strict comparison: 80.0
    // is not low, the next double below it is.
    auto reading = [&](quarnel::extract::Reading<double>& r) {
        if (!in.ConsumeBool()) return;
        double mb = pick_mb(in);
        r = std::pair{mb, free_flags ? in.ConsumeBool() : mb < 80.0};
    };
    reading(f.part2_free);
    reading(f.part1_free);
    return f;
}

// Flattens the facts into the only input the reference reads. Each pair is unpacked under one
// test, so a low flag is present exactly when its number is; the reference relies on this when it
// prints the number behind a set flag.
Evidence bind(const an::Facts& f) {
    Evidence ev;
    if (f.model) ev.ap_model_check = f.model->second;
    ev.cnss = f.cnss;
    ev.prim_buggy = f.primary.buggy;
    ev.back_buggy = f.backup.buggy;
    if (f.boot) {
        ev.part = f.boot->first;
        ev.part1 = f.boot->second;
    }
    ev.integ_fail = f.integrity_failed;
    if (f.part2_free) {
        ev.mem_mb = f.part2_free->first;
        ev.mem_low = f.part2_free->second;
    }
    if (f.part1_free) {
        ev.part1_mem_mb = f.part1_free->first;
        ev.part1_mem_low = f.part1_free->second;
    }
    return ev;
}

// ------------------------------------------------------ second implementation

struct Expected {
    // Code and description as text, in group order: integrity, then memory, then image and flash.
    std::vector<std::pair<std::string, std::string>> failures;
    std::optional<std::string> note;
    std::optional<an::Recovery> recovery;
};

// An absent flag counts as false, so missing evidence alone never satisfies a condition that needs
// a true one.
bool holds(const std::optional<bool>& v) { return v.has_value() && *v; }

// The buffer has to take the largest double, which prints 309 digits before the point. Rounding
// affects the text only: 19.99 is judged critical yet shown as 20.0.
std::string one_decimal(double v) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

Expected reference(const Evidence& ev) {
    Expected x;
    // The target is the partition not booted from. Part2 is the default, which also covers an
    // absent or unrecognised boot text; only an exact "part2" moves the target to part1.
    std::string target_name = "part2";
    std::optional<double> target_mb = ev.mem_mb;
    std::optional<bool> target_low = ev.mem_low;
    if (ev.part == std::optional<std::string>("part1")) {
        // target part2, as set above
    } else if (ev.part == std::optional<std::string>("part2")) {
        target_name = "part1";
        target_mb = ev.part1_mem_mb;
        target_low = ev.part1_mem_low;
    }

    // Decided by the numbers, not the low flags. Booting from part2 with 150.7 MB in part1 and
    // 19.9 MB in part2 makes it true, and the target is then part1, so the 19.9 does not count as
    // critical.
    bool part1_ok_part2_low = ev.part == std::optional<std::string>("part2") && ev.part1_mem_mb &&
                              *ev.part1_mem_mb >= 80.0 && ev.mem_mb && *ev.mem_mb < 80.0;
    // The note is set whether or not it also becomes a failure: if part1's own low flag is set
    // despite its number, LOW_MEMORY_80 takes the failure and the note stays.
    if (part1_ok_part2_low)
        x.note = "AP is booting from part2. Part1 has sufficient free space (" + one_decimal(*ev.part1_mem_mb) +
                 " MB) for image installation. Low free space detected only in part2.";

    if (holds(ev.integ_fail)) x.failures.emplace_back("IMAGE_INTEGRITY", "Image integrity failed");

    // Read from the number whatever the flag says, and strict: 20.0 is not critical. The chain
    // below tests it first and adds at most one memory failure.
    const bool critical = target_mb && *target_mb < 20.0;
    if (critical)
        x.failures.emplace_back("LOW_MEMORY_CRITICAL", "Very low memory in " + target_name + " [" + one_decimal(*target_mb) + " MB]");
    else if (holds(target_low))
        x.failures.emplace_back("LOW_MEMORY_80", "Low memory in " + target_name + " [" + one_decimal(*target_mb) + " MB]");
    else if (part1_ok_part2_low)
        x.failures.emplace_back("PART1_OK_PART2_LOW", *x.note);

    // The image and flash group applies only when the model check and cnss are both true;
    // otherwise the table is not consulted.
    if (holds(ev.ap_model_check) && ev.cnss) {
        // Columns: running image buggy, boots part1, target low, target below
        // 20.0, backup buggy.  -1 is a dash: the value is not looked at.
        struct Row {
            int prim, part1, low, crit, back;
            const char* code;
            const char* desc;
        };
        // The first matching row wins, so order matters. With a buggy running image, not on part1,
        // target low and critical, the third row gives LOW_FLASH even if the backup is buggy;
        // without critical the same evidence fails that row and reaches the fourth. A null code is
        // a decision that adds no failure.
        static constexpr Row kTable[] = {
            {1, 1, 1, -1, -1, "PARTITION_SWAP", "Partition swap required"},
            {1, 1, 0, -1, -1, nullptr, nullptr},
            {1, 0, 1, 1, -1, "LOW_FLASH", "Low flash cleanup needed"},
            {1, 0, 1, -1, 1, "BUGGY_BACKUP_LOW_MEM", "Backup buggy + low flash"},
            {1, 0, 0, -1, 1, "BUGGY_BACKUP", "Backup image is buggy"},
            {1, 0, -1, -1, 0, nullptr, nullptr},
            {0, -1, 1, -1, 1, "BUGGY_BACKUP_LOW_MEM", "Backup buggy + low flash"},
            {0, -1, 0, -1, 1, "BUGGY_BACKUP", "Backup image is buggy"},
            {0, -1, -1, -1, 0, nullptr, nullptr},
        };
        // Same column order as the row's fields, since the two arrays are compared by index.
        const bool have[] = {holds(ev.prim_buggy), holds(ev.part1), holds(target_low), critical,
                             holds(ev.back_buggy)};
        bool decided = false;
        for (const Row& row : kTable) {
            const int want[] = {row.prim, row.part1, row.low, row.crit, row.back};
            bool all = true;
            // A dash passes; otherwise the wanted 0 or 1 must equal the evidence.
            for (int k = 0; k < 5; ++k) all = all && (want[k] < 0 || (want[k] == 1) == have[k]);
            if (!all) continue;
            if (row.code) x.failures.emplace_back(row.code, row.desc);
            decided = true;
            break;
        }
        // Rows without a failure also set `decided`, so getting here means that no row matched,
        // which is an error in the table itself and not in the verdict under test.
        if (!decided) {
            std::fprintf(stderr, "fuzz_evaluate: the decision table has a gap\n");
            std::abort();
        }
    }

    // A single failure picks its own recovery; two or more give kDevshell whatever they are, and
    // none leaves the recovery unset.
    if (x.failures.size() == 1) {
        static const std::pair<std::string_view, an::Recovery> kOnly[] = {
            {"IMAGE_INTEGRITY", an::kImageIntegrityCheckFailed},
            {"LOW_MEMORY_CRITICAL", an::kDevshell},
            {"PARTITION_SWAP", an::kImagePartitionSwap},
            {"BUGGY_BACKUP", an::kSimpleArchiveDownload},
            {"BUGGY_BACKUP_LOW_MEM", an::kPartitionSafeButCleanUpRecommended},
            {"LOW_FLASH", an::kPartitionSafeButCleanUpRecommended},
            {"LOW_MEMORY_80", an::kPartitionSafeButCleanUpRecommended},
            {"PART1_OK_PART2_LOW", an::kPartitionSafeButCleanUpRecommended},
        };
        for (auto& [code, list] : kOnly)
            if (x.failures.front().first == code) x.recovery = list;
    } else if (x.failures.size() > 1) {
        x.recovery = an::kDevshell;
    }
    return x;
}

// Numbers follow the order in which the groups are reported, so the caller can check order and
// uniqueness by comparing them; -1 marks a code outside the three groups.
int group_of(std::string_view code) {
    if (code == "IMAGE_INTEGRITY") return 0;
    if (code == "LOW_MEMORY_CRITICAL" || code == "LOW_MEMORY_80" || code == "PART1_OK_PART2_LOW") return 1;
    if (code == "PARTITION_SWAP" || code == "LOW_FLASH" || code == "BUGGY_BACKUP_LOW_MEM" || code == "BUGGY_BACKUP")
        return 2;
    return -1;
}

// ---------------------------------------------------------------- report

void describe(const Evidence& ev) {
    auto flag = [](const std::optional<bool>& b) { return b ? (*b ? "True" : "False") : "None"; };
    auto num = [](const std::optional<double>& d) {
        // Seventeen significant digits identify a double exactly, so the value just below 20
        // prints as 19.999999999999996 and not as 20.
        char buf[64];
        if (d) std::snprintf(buf, sizeof buf, "%.17g", *d);
        else std::snprintf(buf, sizeof buf, "None");
        return std::string(buf);
    };
    std::fprintf(stderr,
                 "evidence: model_check=%s cnss=%s prim_buggy=%s back_buggy=%s part=%s part1=%s integ_fail=%s "
                 "mem_mb=%s mem_low=%s part1_mem_mb=%s part1_mem_low=%s\n",
                 flag(ev.ap_model_check), ev.cnss ? "True" : "False", flag(ev.prim_buggy), flag(ev.back_buggy),
                 ev.part ? ("'" + *ev.part + "'").c_str() : "None", flag(ev.part1), flag(ev.integ_fail),
                 num(ev.mem_mb).c_str(), flag(ev.mem_low), num(ev.part1_mem_mb).c_str(), flag(ev.part1_mem_low));
}

// Prints the evidence and both verdicts before aborting, since the abort is what makes the fuzzer
// keep the input.
[[noreturn]] void fail(const Evidence& ev, const an::AnalysedAp& ap, const Expected& want, const char* what) {
    const an::Verdict& got = ap.verdict;
    std::fprintf(stderr, "fuzz_evaluate: %s\n", what);
    describe(ev);
    for (auto& f : got.failures) {
        // A string_view need not end in a null byte, hence the explicit length.
        std::string_view code = quarnel::report::code_name(f.code);
        std::fprintf(stderr, "  judged:   %.*s -> %s\n", int(code.size()), code.data(),
                     quarnel::report::description(ap, f).c_str());
    }
    for (auto& f : want.failures) std::fprintf(stderr, "  expected: %s -> %s\n", f.first.c_str(), f.second.c_str());
    std::fprintf(stderr, "  recovery judged %d, expected %d\n", got.recovery ? int(*got.recovery) : -1,
                 want.recovery ? int(*want.recovery) : -1);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    an::AnalysedAp ap;
    ap.file = {"ap.log", "/logs/site/ap.log"};
    // The facts must be complete before judge runs, and the verdict stored before any description
    // is asked for, because description and fail take the whole AnalysedAp.
    ap.facts = build(in);
    ap.verdict = an::judge(ap.facts);
    const an::Verdict& got = ap.verdict;
    const Evidence ev = bind(ap.facts);
    const Expected want = reference(ev);

    if (got.failures.size() > 3) fail(ev, ap, want, "more than three failures");
    // Groups must rise strictly, starting above -1: 0 then 2 passes, while 1 then 1 or 2 then 0
    // fails. These checks do not use the reference, so they hold even if both implementations
    // agreed on a malformed list.
    int last_group = -1;
    for (const an::FailureCode& f : got.failures) {
        int g = group_of(quarnel::report::code_name(f.code));
        if (g < 0) fail(ev, ap, want, "an unknown failure code");
        if (g <= last_group) fail(ev, ap, want, "failures out of group order, or two of one group");
        last_group = g;
    }

    // Sizes are compared first, which keeps the index valid in both lists; the loop stops at the
    // first difference in code or description.
    bool same = got.failures.size() == want.failures.size();
    for (std::size_t i = 0; same && i < got.failures.size(); ++i)
        same = quarnel::report::code_name(got.failures[i].code) == want.failures[i].first &&
               quarnel::report::description(ap, got.failures[i]) == want.failures[i].second;
    if (!same) fail(ev, ap, want, "failures differ from the decision rules");
    if (got.recovery != want.recovery) fail(ev, ap, want, "recovery list differs from the recovery table");
    // The verdict holds only a flag for the note, so its text is rebuilt from part1's free space,
    // which has to be present whenever the flag is set.
    std::optional<std::string> note;
    if (got.part1_ok_part2_low) note = quarnel::report::special_note(ap.facts.part1_free->first);
    if (note != want.note) fail(ev, ap, want, "special note differs");
    // Both sides are true when there are no failures and no recovery, and both false when there
    // are some of each; a mix fails.
    if (got.failures.empty() != !got.recovery) fail(ev, ap, want, "a recovery list without failures, or the reverse");
    return 0;
}
