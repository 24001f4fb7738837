// Which vector code the core runs: chosen once per process, in one place.
//
// Every fast path over a log's bytes has a plain form that gives the same
// result; the vector forms are only ever faster.  The level is the best the
// processor offers, narrowed by the environment variable QUARNEL_SIMD
// (scalar, sse2 or avx2; a level the processor lacks falls to the best one
// it has below it), so that a machine with AVX2 can still run, and test,
// the code that runs on one without.  A build configured with
// -DQUARNEL_VECTOR=OFF compiles no vector code at all: QUARNEL_X86_KERNELS
// is then never defined and every kernel header is empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#if defined(__x86_64__) && !defined(QUARNEL_PLAIN_ONLY)
// The one guard of every kernel: SSE2 is part of the x86-64 baseline, AVX2
// is compiled per function (target attribute) and chosen at run time.
#define QUARNEL_X86_KERNELS 1
#endif

namespace quarnel::extract {

enum class Simd : std::uint8_t { scalar = 0, sse2 = 1, avx2 = 2 };

// The best level this build and this processor have.
Simd best_simd() noexcept;

// The level named by `name` (scalar, sse2, avx2), or none.
std::optional<Simd> simd_named(std::string_view name) noexcept;
std::string_view simd_name(Simd level) noexcept;

// What runs when `asked` (the variable's value, or null when it is unset)
// is asked of a machine whose best is `best`: the level asked, or the best
// one below it; an unknown value asks for nothing and leaves `best`.
Simd choose_simd(Simd best, const char* asked) noexcept;

// choose_simd for this processor and this process's QUARNEL_SIMD.
Simd detect_simd() noexcept;

// The level chosen for this process, from the environment as it was at the
// first call (a run never mixes two levels).  Inline, a load and a compare
// once it is known: the kernels' callers ask it per call.
inline Simd simd_level() noexcept {
    static const Simd level = detect_simd();
    return level;
}

inline bool use_avx2() noexcept {
#if defined(QUARNEL_X86_KERNELS)
    return simd_level() >= Simd::avx2;
#else
    return false;
#endif
}

inline bool use_sse2() noexcept {
#if defined(QUARNEL_X86_KERNELS)
    return simd_level() >= Simd::sse2;
#else
    return false;
#endif
}

}  // namespace quarnel::extract
