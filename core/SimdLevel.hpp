#pragma once
#include <string_view>

namespace norvane {

// Instruction-set variants of the nearest-centre kernel. Every variant gives
// bit-identical answers; they differ in speed only.
enum class SimdLevel : int {
    scalar = 0,    // plain loops, one centre at a time: the reference
    baseline = 1,  // portable vector code for the build's base ISA (SSE2 on x86-64)
    avx2 = 2,
    avx512 = 3,
    avx512bf16 = 4,  // avx512, with large float batches screened on bfloat16 dot products
    amx = 5,         // avx512, with large float batches screened on bfloat16 tile instructions
};

inline constexpr SimdLevel kAllSimdLevels[] = {SimdLevel::scalar, SimdLevel::baseline,
                                               SimdLevel::avx2, SimdLevel::avx512,
                                               SimdLevel::avx512bf16, SimdLevel::amx};

std::string_view simd_level_name(SimdLevel level) noexcept;

// Whether this CPU (and OS) can run the variant.
bool simd_level_supported(SimdLevel level) noexcept;

// The variant routing uses: the best supported one, chosen on first use
// (avx512bf16 only when forced), unless a test or benchmark forced another.
SimdLevel active_simd_level() noexcept;

// Throws std::invalid_argument for a variant this CPU cannot run.
void force_simd_level(SimdLevel level);

// Whether this thread's floating-point mode is the default one: round to
// nearest, with subnormal inputs and results kept. The screens' error bounds
// assume it; another library in the process (one built with fast-math, say)
// can switch on flush-to-zero for the whole thread.
bool default_floating_point_mode() noexcept;

}  // namespace norvane
