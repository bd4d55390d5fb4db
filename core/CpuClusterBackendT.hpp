#pragma once
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "CenterMatrixT.hpp"
#include "IClusterBackendT.hpp"
#include "NearestKernels.hpp"

namespace norvane {

template <class T>
class CpuClusterBackendT final : public IClusterBackendT<T> {
public:
    // The centres packed in panels (see NearestKernels.hpp): `rows` is the
    // centre count rounded up to whole panels, `cols` the dimension.
    CenterMatrixT<T> centers;
    std::int32_t n_clusters = 0;
    std::int32_t dim = 0;
    // For screening large batches: each centre's squared norm (summed in
    // double), and whether every coordinate is finite (screening needs it).
    std::vector<double> center_norm2;
    std::vector<double> center_norm;
    bool centers_finite = false;

    // Batches at least this large, against at least this many centres, are
    // screened; below that the exact scan is as fast.
    static constexpr std::int64_t kScreenMinRows = 8;
    static constexpr std::int64_t kScreenMinCenters = 128;

    void load_centers(const T* data, std::int32_t n, std::int32_t d) override {
        const std::int64_t padded = panel_count<T>(n) * kPanelWidth<T>;
        if (padded * d != centers.size()) centers = CenterMatrixT<T>(padded, d);
        centers.rows = padded;
        centers.cols = d;
        n_clusters = n;
        dim = d;
        if (n > 0 && d > 0) pack_panels(data, n, d, centers.data);
        center_norm2.assign(n > 0 ? static_cast<std::size_t>(n) : 0, 0.0);
        centers_finite = true;
        // The screening bounds hold for any summation order, so the norms use
        // independent partial sums rather than one long dependent chain. A
        // NaN or infinite coordinate makes its centre's sum non-finite (so
        // does an overflowing square, which only turns screening off).
        for (std::int64_t c = 0; c < n; ++c) {
            const T* row = data + c * d;
            double part[8] = {};
            std::int64_t j = 0;
            for (; j + 8 <= d; j += 8) {
                for (int k = 0; k < 8; ++k) {
                    const double v = static_cast<double>(row[j + k]);
                    part[k] += v * v;
                }
            }
            for (; j < d; ++j) part[0] += static_cast<double>(row[j]) * static_cast<double>(row[j]);
            const double sum = ((part[0] + part[1]) + (part[2] + part[3])) +
                               ((part[4] + part[5]) + (part[6] + part[7]));
            center_norm2[static_cast<std::size_t>(c)] = sum;
            centers_finite = centers_finite && std::isfinite(sum);
        }
        center_norm.resize(center_norm2.size());
        for (std::size_t c = 0; c < center_norm2.size(); ++c) center_norm[c] = std::sqrt(center_norm2[c]);
    }

    NearestClusterT<T> find_nearest(const T* embedding, std::int32_t d) const override {
        NearestClusterT<T> out;
        find_nearest_batch(embedding, 1, d, &out);
        return out;
    }

    void find_nearest_batch(const T* rows, std::int64_t m, std::int32_t d,
                            NearestClusterT<T>* out) const override {
        if (n_clusters <= 0 || d != dim) {
            for (std::int64_t i = 0; i < m; ++i) out[i] = {-1, T(0)};
            return;
        }
        if (dim == 0) {  // every squared distance is the empty sum
            for (std::int64_t i = 0; i < m; ++i) out[i] = {0, T(0)};
            return;
        }
        const SimdLevel level = active_simd_level();
        const auto screened = nearest_screened_kernel<T>(level);
        if (screened && centers_finite && m >= kScreenMinRows && n_clusters >= kScreenMinCenters) {
            screened(centers.data, n_clusters, dim, rows, m, center_norm2.data(), center_norm.data(), out);
            return;
        }
        nearest_rows_kernel<T>(level)(centers.data, n_clusters, dim, rows, m, out);
    }

    std::int32_t get_n_clusters() const override { return n_clusters; }
    std::int32_t get_dim() const override { return dim; }
    bool is_accelerated() const override { return false; }
};

template <class T>
std::unique_ptr<IClusterBackendT<T>> make_cluster_backend() {
    return std::make_unique<CpuClusterBackendT<T>>();
}

}  // namespace norvane
