/*
 * Settles the vector level by taking the processor's best as a ceiling, which a level asked for by
 * name can lower but not raise.
 */
#include "extract/cpu.hpp"

#include <cstdlib>

namespace quarnel::extract {

Simd best_simd() noexcept {
#if defined(QUARNEL_X86_KERNELS)
    return __builtin_cpu_supports("avx2") ? Simd::avx2 : Simd::sse2;
#else
    return Simd::scalar;
#endif
}

std::optional<Simd> simd_named(std::string_view name) noexcept {
    if (name == "scalar") return Simd::scalar;
    if (name == "sse2") return Simd::sse2;
    if (name == "avx2") return Simd::avx2;
    return std::nullopt;
}

std::string_view simd_name(Simd level) noexcept {
    switch (level) {
        case Simd::scalar: return "scalar";
        case Simd::sse2: return "sse2";
        case Simd::avx2: return "avx2";
    }
    return "scalar";
}

Simd choose_simd(Simd best, const char* asked) noexcept {
    // Tested first, since a string_view must not be built from a null pointer.
    if (!asked) return best;
    const std::optional<Simd> level = simd_named(asked);
    if (!level) return best;
    // Relies on the enumerators' order: with best sse2 (1), asking avx2 (2) gives sse2, asking
    // scalar (0) gives scalar.
    return *level < best ? *level : best;
}

Simd detect_simd() noexcept { return choose_simd(best_simd(), std::getenv("QUARNEL_SIMD")); }

}  // namespace quarnel::extract
