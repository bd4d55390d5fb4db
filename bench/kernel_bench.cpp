// Kernel and loading figures that Python cannot see: every SIMD level of the
// nearest-centre scan against the machine's peak for that level, and profile
// loading against reading the file and against the JSON library's own parse.
//
// usage: kernel_bench OUT.json [PROFILE.json PROFILE.msgpack]
//        kernel_bench --screen CENTRES.f32 ROWS.f32 K D M
// The second form routes the given float32 batch (raw little-endian files)
// once per level and prints, as JSON, its time and what screening did.
#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CpuClusterBackendT.hpp"
#include "kernels/NearestKernels.hpp"
#include "RouterProfile.hpp"
#include "SimdLevel.hpp"

using namespace norvane;
using Clock = std::chrono::steady_clock;

// Times the nearest-centre kernels and sets the results against limits measured on the same
// machine. main takes one of two paths: --screen hands a supplied batch to screen_report, which
// prints JSON, while the default path runs bench_shape on random data, adds bench_loading when
// profile paths are given, and writes one report file. Every reported time comes from
// median_seconds, with reps_for sizing the short runs. The active SIMD level is shared state: code
// that goes through the backend's nearest_batch must force the level first and put the old one
// back afterwards.
#define DECLARE_PROBE(level)                                                \
    std::int64_t peak_probe_##level(std::int64_t, const float*, float*);   \
    std::int64_t peak_probe_##level(std::int64_t, const double*, double*);  \
    std::int64_t fma_probe_##level(std::int64_t, const float*, float*);    \
    std::int64_t fma_probe_##level(std::int64_t, const double*, double*);  \
    std::int64_t latency_probe_##level(std::int64_t, const float*, float*); \
    std::int64_t latency_probe_##level(std::int64_t, const double*, double*); \
    void stream_probe_##level(const float*, std::int64_t, float*);          \
    void stream_probe_##level(const double*, std::int64_t, double*);
// These stand before the anonymous namespace so that they have external linkage and bind to the
// probes built in the separate per-level sources. Declared inside it, they would name different,
// undefined functions.
DECLARE_PROBE(baseline)
DECLARE_PROBE(avx2)
DECLARE_PROBE(avx512)

namespace {

// Median seconds per call over `runs` runs of `reps` calls each.
double median_seconds(int runs, int reps, const std::function<void()>& f) {
    std::vector<double> t;
    for (int r = 0; r < runs; ++r) {
        const auto t0 = Clock::now();
        for (int i = 0; i < reps; ++i) f();
        // The clock is read before the division, and dividing by reps gives seconds per call, so
        // reps must be at least 1.
        t.push_back(std::chrono::duration<double>(Clock::now() - t0).count() / reps);
    }
    std::sort(t.begin(), t.end());
    // With an even count this is the upper of the two middle values: 6 runs give t[3], the fourth
    // smallest. At least one run is required, since an empty vector has no element to return.
    return t[t.size() / 2];
}

// Calls per run so that one run lasts about `target` seconds.
int reps_for(double target, const std::function<void()>& f) {
    const auto t0 = Clock::now();
    // This single trial call also warms the caches and triggers any work that f does only once,
    // which keeps both out of the runs that follow.
    f();
    // The floor of one nanosecond avoids dividing by zero when the clock shows no elapsed time.
    const double once = std::max(1e-9, std::chrono::duration<double>(Clock::now() - t0).count());
    // A 2 us call with a target of 0.05 s gives 25000 repetitions. A call longer than the target
    // gives 1, and the cap of 1e7 keeps the result within int.
    return static_cast<int>(std::clamp(target / once, 1.0, 1e7));
}

// The probes are overloaded for float and double, and this pointer type is what selects the right
// one when their addresses are passed.
template <class T>
using ProbeFn = std::int64_t (*)(std::int64_t, const T*, T*);

// Lane operations per second of one register-only probe, on the vector
// width of `level` (the bfloat16 levels are avx512 for their vectors).
template <class T>
double probe_rate(SimdLevel level, ProbeFn<T> baseline, ProbeFn<T> avx2, ProbeFn<T> avx512) {
    std::vector<T> centres(1024), sink(64, T(0.5));
    for (std::size_t i = 0; i < centres.size(); ++i) centres[i] = static_cast<T>(i % 7) * T(0.25);
    // Baseline is the fallback, so a level not named in the two tests below is measured with the
    // baseline probe.
    ProbeFn<T> probe = baseline;
    if (level == SimdLevel::avx2) probe = avx2;
    if (level == SimdLevel::avx512 || level == SimdLevel::avx512bf16 || level == SimdLevel::amx) probe = avx512;
    std::int64_t work = 0;
    // One call per run, so s is the time of one call and work, overwritten by each run, is the
    // count for one call. Their quotient is therefore a rate.
    const double s = median_seconds(5, 1, [&] { work = probe(20'000'000, centres.data(), sink.data()); });
    return static_cast<double>(work) / s;
}

// The scan's operation, (x - c)^2 added, per lane: the exact kernels' peak.
template <class T>
double peak_lane_triples_per_second(SimdLevel level) {
    return probe_rate<T>(level, &peak_probe_baseline, &peak_probe_avx2, &peak_probe_avx512);
}

// Fused multiply-adds per second, per lane: the screening pass's peak.
template <class T>
double peak_fma_per_second(SimdLevel level) {
    return probe_rate<T>(level, &fma_probe_baseline, &fma_probe_avx2, &fma_probe_avx512);
}

// Seconds per dependent vector add.
template <class T>
double add_latency(SimdLevel level) {
    std::vector<T> in(128, T(1e-7)), sink(64);
    auto run = [&](std::int64_t it) {
        // The grouping matches probe_rate: the bfloat16 and amx levels use the avx512 probe, and
        // levels without a case fall back to baseline.
        switch (level) {
            case SimdLevel::avx512:
            case SimdLevel::avx512bf16:
            case SimdLevel::amx: return latency_probe_avx512(it, in.data(), sink.data());
            case SimdLevel::avx2: return latency_probe_avx2(it, in.data(), sink.data());
            default: return latency_probe_baseline(it, in.data(), sink.data());
        }
    };
    std::int64_t n = 0;
    return median_seconds(5, 1, [&] { n = run(50'000'000); }) / static_cast<double>(n);
}

// Seconds to read `count` elements once, warm, from wherever they fit.
template <class T>
double stream_seconds(SimdLevel level, const T* data, std::int64_t count) {
    std::vector<T> sink(64);
    auto once = [&] {
        switch (level) {
            case SimdLevel::avx512:
            case SimdLevel::avx512bf16:
            case SimdLevel::amx: stream_probe_avx512(data, count, sink.data()); break;
            case SimdLevel::avx2: stream_probe_avx2(data, count, sink.data()); break;
            default: stream_probe_baseline(data, count, sink.data()); break;
        }
    };
    // The call inside reps_for passes over the data once before timing starts, so the seven runs
    // see whatever the caches can hold of it.
    return median_seconds(7, reps_for(0.02, once), once);
}

// Times the exact kernel and the screened path at each supported level for k centres of d
// coordinates. Speed-ups divide by the scalar time, so scalar has to come before the other levels
// in kAllSimdLevels.
template <class T>
nlohmann::json bench_shape(std::int32_t k, std::int32_t d, const char* dtype) {
    // The fixed seed gives each run the same centres and rows, and all levels within a shape share
    // one data set.
    std::mt19937_64 rng(42);
    std::normal_distribution<double> normal;
    std::vector<T> centers(static_cast<std::size_t>(k) * d), rows(256 * static_cast<std::size_t>(d));
    for (auto& v : centers) v = static_cast<T>(normal(rng));
    for (auto& v : rows) v = static_cast<T>(normal(rng));
    CpuClusterBackendT<T> backend;
    // The kernels read the packed panels in backend.centers, not the row-major array passed in
    // here.
    backend.load_centers(centers.data(), k, d);
    std::vector<NearestClusterT<T>> out(256);
    // Operations needed per row: 1000 centres of 768 coordinates make 768000.
    const double triples = static_cast<double>(k) * d;

    nlohmann::json shape = {{"k", k}, {"d", d}, {"dtype", dtype}, {"levels", nlohmann::json::array()}};
    std::printf("\n%d x %d %s  (one embedding; a batch of 256 rows, per row)\n", k, d, dtype);
    std::printf("  %-9s %10s %14s %9s %11s %8s %10s %9s %-13s %s\n", "level", "single us",
                "batch us/row", "speed-up", "batch GT/s", "of peak", "bound us", "single/bd",
                "(bound by)", "screened us/row, of FMA peak");
    double scalar_single = 0;
    for (SimdLevel level : kAllSimdLevels) {
        // Calling a kernel the processor lacks instructions for would stop the program, so this
        // test must come before any kernel is used.
        if (!simd_level_supported(level)) continue;
        auto fn = nearest_rows_kernel<T>(level);
        // Calling the kernel directly bypasses the backend's choice to screen, so this and the
        // batch below measure the exact scan.
        auto single = [&] { fn(backend.centers.data, k, d, rows.data(), 1, out.data()); };
        auto batch = [&] { fn(backend.centers.data, k, d, rows.data(), 256, out.data()); };
        const double ts = median_seconds(6, reps_for(0.05, single), single);
        const double tb = median_seconds(6, std::max(1, reps_for(0.1, batch)), batch) / 256;
        if (level == SimdLevel::scalar) scalar_single = ts;
        // At 10 us per row, 768000 operations give 76.8e9 per second, printed as 76.80 GT/s.
        const double rate = triples / tb;
        // Scalar serves only as the reference. Its JSON entry has three keys and none of the peak
        // or bound figures, which readers of the report must allow for.
        if (level == SimdLevel::scalar) {
            std::printf("  %-9s %10.3f %14.3f %8.1fx %11.2f\n", "scalar", ts * 1e6, tb * 1e6, 1.0,
                        rate / 1e9);
            shape["levels"].push_back({{"level", "scalar"}, {"single_us", ts * 1e6},
                                       {"batch_us_per_row", tb * 1e6}});
            continue;
        }
        // The single embedding cannot beat the slowest of: its in-order add
        // chain, the arithmetic at peak, and reading the centres once.
        const double peak = peak_lane_triples_per_second<T>(level);
        // The add chain has one dependent step per coordinate: 768 coordinates at 0.5 ns each need
        // at least 0.384 us.
        const double latency_bound = d * add_latency<T>(level);
        const double compute_bound = triples / peak;
        // The last panel's zero padding is never read by the kernel.
        const double memory_bound =
            stream_seconds<T>(level, backend.centers.data, backend.centers.size()) *
            static_cast<double>(k) / static_cast<double>(backend.centers.rows);
        // The three limits can overlap in time, so the largest one governs rather than their sum.
        // Bounds of 0.38, 0.20 and 0.50 us give 0.50, labelled memory; on a tie the earlier label
        // stays.
        double bound = latency_bound;
        const char* by = "add latency";
        if (compute_bound > bound) bound = compute_bound, by = "compute";
        if (memory_bound > bound) bound = memory_bound, by = "memory";
        // The screened path for large batches (exact answers, fewer operations).
        const SimdLevel was = active_simd_level();
        // nearest_batch looks up the active level itself, unlike fn, which was fetched for this
        // level. Without this call each table row would time the same screened kernel.
        force_simd_level(level);
        // 256 rows exceed kScreenMinRows, so the batch qualifies for screening. The first call may
        // also build the centre norms and the bfloat16 or int16 copies; that falls in the reps_for
        // trial, outside the median.
        auto batch_screened = [&] { backend.nearest_batch(rows.data(), 256, d, out.data(), nullptr); };
        const double tsc = median_seconds(6, std::max(1, reps_for(0.1, batch_screened)), batch_screened) / 256;
        force_simd_level(was);
        // The screen does one multiply-add per centre and coordinate; on
        // bfloat16 tiles it does them faster than the vector units' peak.
        const double fma_peak = peak_fma_per_second<T>(level);
        // 768000 operations in 5 us is 153.6e9 per second, which against a peak of 200e9 gives
        // 0.77.
        const double screen_fraction = triples / tsc / fma_peak;
        std::printf("  %-9s %10.3f %14.3f %8.1fx %11.2f %7.0f%% %10.3f %8.2fx %-13s %.3f  %.0f%%%s\n",
                    std::string(simd_level_name(level)).c_str(), ts * 1e6, tb * 1e6,
                    scalar_single / ts, rate / 1e9, 100 * rate / peak, bound * 1e6, ts / bound,
                    (std::string("(") + by + ")").c_str(), tsc * 1e6, 100 * screen_fraction,
                    screens_in_bfloat16(level) && sizeof(T) == 4 ? " (bfloat16)" : "");
        // Fractions are stored as ratios, where the printed table shows percentages; times are in
        // microseconds in both.
        shape["levels"].push_back({{"level", simd_level_name(level)},
                                   {"single_us", ts * 1e6},
                                   {"batch_us_per_row", tb * 1e6},
                                   {"batch_lane_triples_per_s", rate},
                                   {"peak_lane_triples_per_s", peak},
                                   {"batch_fraction_of_peak", rate / peak},
                                   {"single_bound_us", bound * 1e6},
                                   {"single_bound_by", by},
                                   {"single_over_bound", ts / bound},
                                   {"screened_batch_us_per_row", tsc * 1e6},
                                   {"peak_fma_per_s", fma_peak},
                                   {"screened_fraction_of_fma_peak", screen_fraction}});
    }
    return shape;
}

// The file read whole, in one call: the floor any loader pays.
std::string slurp(const std::string& path) {
    // Opening at the end lets tellg report the size, and binary mode keeps that size equal to the
    // bytes read. If the file cannot be opened, tellg gives -1 and constructing the string throws.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string s(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(s.data(), static_cast<std::streamsize>(s.size()));
    return s;
}

// Compares each loader with the least work its format allows: a plain read for msgpack, a read
// plus generic parse for JSON. A load of 300 ms against a parse of 200 ms prints as 1.50x.
nlohmann::json bench_loading(const std::string& json_path, const std::string& mp_path) {
    std::printf("\nprofile loading (%s, %s)\n", json_path.c_str(), mp_path.c_str());
    const double read_mp = median_seconds(5, 1, [&] { (void)slurp(mp_path); });
    const double load_mp = median_seconds(5, 1, [&] { (void)RouterProfile::from_msgpack_file(mp_path); });
    const double read_json = median_seconds(3, 1, [&] { (void)slurp(json_path); });
    // The read is included because from_json_file also starts from a path, so both sides of the
    // ratio cover the same input work.
    const double parse_json = median_seconds(3, 1, [&] { auto doc = nlohmann::json::parse(slurp(json_path)); (void)doc; });
    const double load_json = median_seconds(3, 1, [&] { (void)RouterProfile::from_json_file(json_path); });
    std::printf("  msgpack: read file %8.2f ms   load %8.2f ms   ratio %.2fx\n", read_mp * 1e3,
                load_mp * 1e3, load_mp / read_mp);
    std::printf("  json:    read+parse %7.1f ms   load %8.1f ms   ratio %.2fx  (read alone %.1f ms)\n",
                parse_json * 1e3, load_json * 1e3, load_json / parse_json, read_json * 1e3);
    return {{"msgpack_read_ms", read_mp * 1e3}, {"msgpack_load_ms", load_mp * 1e3},
            {"json_read_ms", read_json * 1e3}, {"json_parse_ms", parse_json * 1e3},
            {"json_load_ms", load_json * 1e3}};
}

std::vector<float> read_floats(const std::string& path, std::size_t count) {
    std::vector<float> v(count);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(count * sizeof(float)));
    // A file shorter than count floats fails the read and ends here. Extra bytes in a longer file
    // are ignored.
    if (!in) throw std::runtime_error("cannot read " + std::to_string(count) + " floats from " + path);
    return v;
}

// Expects the full seven arguments, which main checks before calling. Numbers that do not parse
// make the conversions throw.
int screen_report(char** argv) {
    const std::int32_t k = std::stoi(argv[4]), d = std::stoi(argv[5]);
    const std::int64_t m = std::stoll(argv[6]);
    const auto centres = read_floats(argv[2], static_cast<std::size_t>(k) * d);
    const auto rows = read_floats(argv[3], static_cast<std::size_t>(m) * d);
    CpuClusterBackendT<float> backend;
    backend.load_centers(centres.data(), k, d);
    std::vector<NearestClusterT<float>> out(static_cast<std::size_t>(m));
    const SimdLevel was = active_simd_level();
    nlohmann::json report = nlohmann::json::array();
    for (SimdLevel level : kAllSimdLevels) {
        if (!simd_level_supported(level) || level == SimdLevel::scalar) continue;
        force_simd_level(level);
        // Fresh counters for each level, filled by a single call, so they describe one pass over
        // the m rows and not the sum of the timed repetitions. A batch that falls back to the
        // exact scan, such as one of 5 rows, leaves them untouched.
        ScreenStats stats;
        backend.nearest_batch(rows.data(), m, d, out.data(), &stats);
        auto run = [&] { backend.nearest_batch(rows.data(), m, d, out.data(), nullptr); };
        // Dividing by m gives time per row: 2 ms for a batch of 1000 rows is 2 us.
        const double t = median_seconds(5, std::max(1, reps_for(0.05, run)), run) / static_cast<double>(m);
        report.push_back({{"level", simd_level_name(level)}, {"us_per_row", t * 1e6},
                          {"rows", stats.rows}, {"bfloat_rows", stats.bfloat_rows}, {"int16_rows", stats.int16_rows},
                          {"candidates", stats.candidates}, {"exact_rows", stats.exact_rows}});
    }
    force_simd_level(was);
    std::printf("%s\n", report.dump().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // This returns before the other path prints anything, so standard output holds only the JSON
    // report.
    if (argc == 7 && std::string(argv[1]) == "--screen") return screen_report(argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUT.json [PROFILE.json PROFILE.msgpack]\n", argv[0]);
        return 2;
    }
    std::printf("active level: %s\n", std::string(simd_level_name(active_simd_level())).c_str());
    nlohmann::json report = {{"active_level", simd_level_name(active_simd_level())},
                             {"shapes", nlohmann::json::array()}};
    // The shapes fall on both sides of kScreenMinCenters, 128: 16 and 100 centres screen with one
    // lane per row, 1000 and 4096 with one lane per centre.
    const std::pair<int, int> shapes[] = {{16, 384}, {100, 768}, {1000, 768}, {4096, 1536}};
    for (const auto& [k, d] : shapes) report["shapes"].push_back(bench_shape<float>(k, d, "float32"));
    // The bfloat16 and int16 screens take float centres only, so this shape shows the backend
    // without them.
    report["shapes"].push_back(bench_shape<double>(100, 768, "float64"));
    // Both profile paths are needed; otherwise the report has no loading key.
    if (argc >= 4) report["loading"] = bench_loading(argv[2], argv[3]);
    // The output is opened only after all measurements, so a run that throws earlier leaves an
    // existing file as it was. The temporary stream flushes and closes at the end of the
    // statement.
    std::ofstream(argv[1]) << report.dump(2);
    return 0;
}
