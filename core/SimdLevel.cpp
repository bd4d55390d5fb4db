#include "SimdLevel.hpp"

#include <atomic>
#include <cstdint>
#include <cfenv>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif
#if defined(NORVANE_HAVE_X86_KERNELS)
#include <cpuid.h>
#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif
#endif

namespace norvane {

namespace {

#if defined(NORVANE_HAVE_X86_KERNELS)
// Tile instructions need the CPU to have them, the OS to save their state
// (XCR0 bits 17 and 18), and, on Linux, this process to ask for that state
// once before first use.
bool amx_usable() noexcept {
    static const bool usable = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
        const bool bf16 = (d >> 22) & 1, tile = (d >> 24) & 1;
        if (!bf16 || !tile || !((c >> 27) & 1)) return false;  // c bit 27: OSXSAVE
        if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512bw")) return false;
        unsigned lo = 0, hi = 0;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        if ((lo & (3u << 17)) != (3u << 17)) return false;
#if defined(__linux__)
        constexpr long kReqXcompPerm = 0x1023, kXtileData = 18;
        if (syscall(SYS_arch_prctl, kReqXcompPerm, kXtileData) != 0) return false;
#endif
        return true;
    }();
    return usable;
}
#endif

// NORVANE_SIMD_LEVEL names a level to use instead of the best one: to
// measure a narrower CPU's code on a wider one, or to pin a fleet of mixed
// machines to one code path (the answers are the same on every level).
bool requested(SimdLevel& out) noexcept {
    const char* want = std::getenv("NORVANE_SIMD_LEVEL");
    if (want == nullptr || *want == '\0') return false;
    for (SimdLevel level : kAllSimdLevels) {
        if (simd_level_name(level) == want && simd_level_supported(level)) {
            out = level;
            return true;
        }
    }
    std::fprintf(stderr,
                 "norvane: NORVANE_SIMD_LEVEL=%s is not a level this CPU runs; unset it or name one of "
                 "scalar, baseline, avx2, avx512, avx512bf16, amx that it supports. Using the best level.\n",
                 want);
    return false;
}

SimdLevel detect() noexcept {
    SimdLevel wanted = SimdLevel::scalar;
    if (requested(wanted)) return wanted;
    if (simd_level_supported(SimdLevel::amx)) return SimdLevel::amx;
    // avx512bf16 only on AMD: on the Xeons measured (./dev bench) its dot
    // products issue at half the multiply-add rate, so they do the same work
    // per cycle, and the float32 screen, which keeps fewer candidates, wins.
    // On the AMD EPYC measured (Zen 5) they issue at the full rate, and the
    // screen ran 1.8 to 2.1 times as fast as the float32 one.
#if defined(NORVANE_HAVE_X86_KERNELS)
    if (simd_level_supported(SimdLevel::avx512bf16) && __builtin_cpu_is("amd")) return SimdLevel::avx512bf16;
#endif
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
        case SimdLevel::avx512bf16: return "avx512bf16";
        case SimdLevel::amx: return "amx";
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
        case SimdLevel::avx512bf16: {
            unsigned a = 0, b = 0, c = 0, d = 0;  // leaf 7, subleaf 1, eax bit 5
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   __get_cpuid_count(7, 1, &a, &b, &c, &d) && ((a >> 5) & 1);
        }
        case SimdLevel::amx: return amx_usable();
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

bool default_floating_point_mode() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    // MXCSR: flush-to-zero (bit 15), the rounding mode (bits 13-14) and
    // denormals-are-zero (bit 6) must all be clear.
    return (_mm_getcsr() & 0xE040u) == 0;
#elif defined(__aarch64__)
    // FPCR: flush-to-zero (bit 24) and the rounding mode (bits 22-23).
    std::uint64_t fpcr = 0;
    __asm__ volatile("mrs %0, fpcr" : "=r"(fpcr));
    return (fpcr & ((1u << 24) | (3u << 22))) == 0;
#else
    return std::fegetround() == FE_TONEAREST;
#endif
}

}  // namespace norvane
