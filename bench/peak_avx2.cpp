#define NORVANE_VECTOR_BYTES 32
#define NORVANE_PROBE_ACCUMULATORS 6
#include "peak_probe.inl"

std::int64_t peak_probe_avx2(std::int64_t iterations, const float* centres, float* sink) {
    return probe(iterations, centres, sink);
}
std::int64_t peak_probe_avx2(std::int64_t iterations, const double* centres, double* sink) {
    return probe(iterations, centres, sink);
}
std::int64_t latency_probe_avx2(std::int64_t iterations, const float* in, float* sink) {
    return latency(iterations, in, sink);
}
std::int64_t latency_probe_avx2(std::int64_t iterations, const double* in, double* sink) {
    return latency(iterations, in, sink);
}
void stream_probe_avx2(const float* data, std::int64_t count, float* sink) { stream(data, count, sink); }
void stream_probe_avx2(const double* data, std::int64_t count, double* sink) { stream(data, count, sink); }
