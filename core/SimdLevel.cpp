#include "SimdLevel.hpp"

#include <atomic>
#include <stdexcept>
#include <string>

namespace norvane {

namespace {

SimdLevel detect() noexcept {
    if (simd_level_supported(SimdLevel::avx512)) return SimdLevel::avx512;
    if (simd_level_supported(SimdLevel::avx2)) return SimdLevel::avx2;
    return SimdLevel::baseline;
}

std::atomic<int>& chosen() noexcept {
    static std::atomic<int> level{static_cast<int>(detect())};
    return level;
}

}  // namespace

std::string_view simd_level_name(SimdLevel level) noexcept {
    switch (level) {
        case SimdLevel::scalar: return "scalar";
        case SimdLevel::baseline: return "baseline";
        case SimdLevel::avx2: return "avx2";
        case SimdLevel::avx512: return "avx512";
    }
    return "unknown";
}

bool simd_level_supported(SimdLevel level) noexcept {
#if defined(NORVANE_HAVE_X86_KERNELS)
    __builtin_cpu_init();
    switch (level) {
        case SimdLevel::scalar:
        case SimdLevel::baseline: return true;
        case SimdLevel::avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        case SimdLevel::avx512: return __builtin_cpu_supports("avx512f");
    }
    return false;
#else
    return level == SimdLevel::scalar || level == SimdLevel::baseline;
#endif
}

SimdLevel active_simd_level() noexcept {
    return static_cast<SimdLevel>(chosen().load(std::memory_order_relaxed));
}

void force_simd_level(SimdLevel level) {
    if (!simd_level_supported(level)) {
        throw std::invalid_argument("SIMD level not supported on this CPU: " +
                                    std::string(simd_level_name(level)));
    }
    chosen().store(static_cast<int>(level), std::memory_order_relaxed);
}

}  // namespace norvane
