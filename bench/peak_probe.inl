// Register-only loop of the kernel's operation, acc += (x - c)^2, with a
// distinct centre vector per accumulator and enough accumulators to cover the
// add latency: the machine's peak for one SIMD level, against which the
// kernel's throughput is reported. Operands come from memory the compiler
// cannot see through, so it cannot fold or narrow the arithmetic.
#include <cstdint>
#if defined(__AVX512F__) || defined(__FMA__)
#include <immintrin.h>
#endif

namespace {

template <class T>
std::int64_t probe(std::int64_t iterations, const T* centres, T* sink) {
    constexpr int kBytes = NORVANE_VECTOR_BYTES;
    constexpr int W = kBytes / static_cast<int>(sizeof(T));
    constexpr int A = NORVANE_PROBE_ACCUMULATORS;
    typedef T V __attribute__((vector_size(kBytes)));
    typedef T VMem __attribute__((vector_size(kBytes), aligned(sizeof(T)), may_alias));
    V acc[A];
    V c[A];
#pragma GCC unroll 32
    for (int a = 0; a < A; ++a) {
        acc[a] = V{};
        c[a] = *reinterpret_cast<const VMem*>(centres + a * W);
    }
    T x = sink[0];
    for (std::int64_t it = 0; it < iterations; ++it) {
        asm volatile("" : "+m"(x));  // a fresh x each time round: nothing is hoisted
#pragma GCC unroll 32
        for (int a = 0; a < A; ++a) {
            const V d = x - c[a];
            acc[a] += d * d;
        }
    }
    V total = V{};
#pragma GCC unroll 32
    for (int a = 0; a < A; ++a) total += acc[a];
    *reinterpret_cast<VMem*>(sink) = total;
    return iterations * A * W;
}

// The screening pass's operation, acc += x * c, fused where the ISA has it:
// the multiply-add peak the screen is measured against. Twelve accumulators
// cover the latency of two such units.
template <class T>
std::int64_t fma_probe(std::int64_t iterations, const T* centres, T* sink) {
    constexpr int kBytes = NORVANE_VECTOR_BYTES;
    constexpr int W = kBytes / static_cast<int>(sizeof(T));
    constexpr int A = 12;
    typedef T V __attribute__((vector_size(kBytes)));
    typedef T VMem __attribute__((vector_size(kBytes), aligned(sizeof(T)), may_alias));
    V acc[A];
    V c[A];
#pragma GCC unroll 32
    for (int a = 0; a < A; ++a) {
        acc[a] = V{};
        c[a] = *reinterpret_cast<const VMem*>(centres + a * W);
    }
    T x = sink[0];
    for (std::int64_t it = 0; it < iterations; ++it) {
        asm volatile("" : "+m"(x));
        const V xv = x - V{};
#pragma GCC unroll 32
        for (int a = 0; a < A; ++a) {
#if defined(__AVX512F__)
            if constexpr (kBytes == 64 && sizeof(T) == 4) {
                acc[a] = (V)_mm512_fmadd_ps((__m512)xv, (__m512)c[a], (__m512)acc[a]);
                continue;
            } else if constexpr (kBytes == 64) {
                acc[a] = (V)_mm512_fmadd_pd((__m512d)xv, (__m512d)c[a], (__m512d)acc[a]);
                continue;
            }
#endif
#if defined(__FMA__)
            if constexpr (kBytes == 32 && sizeof(T) == 4) {
                acc[a] = (V)_mm256_fmadd_ps((__m256)xv, (__m256)c[a], (__m256)acc[a]);
                continue;
            } else if constexpr (kBytes == 32) {
                acc[a] = (V)_mm256_fmadd_pd((__m256d)xv, (__m256d)c[a], (__m256d)acc[a]);
                continue;
            }
#endif
            acc[a] += xv * c[a];
        }
    }
    V total = V{};
#pragma GCC unroll 32
    for (int a = 0; a < A; ++a) total += acc[a];
    *reinterpret_cast<VMem*>(sink) = total;
    return iterations * A * W;
}

// A chain of `iterations` dependent vector adds: the latency that bounds a
// single embedding against few centres, whose sums must be taken in order.
template <class T>
std::int64_t latency(std::int64_t iterations, const T* in, T* sink) {
    constexpr int kBytes = NORVANE_VECTOR_BYTES;
    typedef T V __attribute__((vector_size(kBytes)));
    typedef T VMem __attribute__((vector_size(kBytes), aligned(sizeof(T)), may_alias));
    V acc = *reinterpret_cast<const VMem*>(in);
    const V step = *reinterpret_cast<const VMem*>(in + 64);
    for (std::int64_t it = 0; it < iterations; ++it) acc = acc + step;
    *reinterpret_cast<VMem*>(sink) = acc;
    return iterations;
}

// Reads `count` elements (a multiple of 8 vectors) once, as fast as the
// memory level holding them allows.
template <class T>
void stream(const T* data, std::int64_t count, T* sink) {
    constexpr int kBytes = NORVANE_VECTOR_BYTES;
    constexpr int W = kBytes / static_cast<int>(sizeof(T));
    typedef T V __attribute__((vector_size(kBytes)));
    typedef T VMem __attribute__((vector_size(kBytes), aligned(sizeof(T)), may_alias));
    V acc[8] = {};
    for (std::int64_t i = 0; i + 8 * W <= count; i += 8 * W) {
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) acc[k] += *reinterpret_cast<const VMem*>(data + i + k * W);
    }
#pragma GCC unroll 8
    for (int k = 1; k < 8; ++k) acc[0] += acc[k];
    *reinterpret_cast<VMem*>(sink) = acc[0];
}

}  // namespace

#define NORVANE_CONCAT2(a, b) a##b
#define NORVANE_CONCAT(a, b) NORVANE_CONCAT2(a, b)
#define NORVANE_DEFINE_PROBES(T)                                                                  \
    std::int64_t NORVANE_CONCAT(peak_probe_, NORVANE_LEVEL)(std::int64_t it, const T* c, T* sink) { \
        return probe(it, c, sink);                                                                \
    }                                                                                             \
    std::int64_t NORVANE_CONCAT(fma_probe_, NORVANE_LEVEL)(std::int64_t it, const T* c, T* sink) { \
        return fma_probe(it, c, sink);                                                            \
    }                                                                                             \
    std::int64_t NORVANE_CONCAT(latency_probe_, NORVANE_LEVEL)(std::int64_t it, const T* in, T* sink) { \
        return latency(it, in, sink);                                                             \
    }                                                                                             \
    void NORVANE_CONCAT(stream_probe_, NORVANE_LEVEL)(const T* data, std::int64_t count, T* sink) { \
        stream(data, count, sink);                                                                \
    }
NORVANE_DEFINE_PROBES(float)
NORVANE_DEFINE_PROBES(double)
#undef NORVANE_DEFINE_PROBES
