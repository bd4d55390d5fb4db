#pragma once
#include <cstdint>
#include <memory>

#include "CenterMatrixT.hpp"
#include "IClusterBackendT.hpp"
#include "NearestScan.hpp"

namespace norvane {

template <class T>
class CpuClusterBackendT final : public IClusterBackendT<T> {
public:
    // Column-major copy: element (c, j) at c + j * rows, so that one SIMD
    // load covers the same coordinate of consecutive centres.
    CenterMatrixT<T> centers;
    std::int32_t n_clusters = 0;
    std::int32_t dim = 0;

    void load_centers(const T* data, std::int32_t n, std::int32_t d) override {
        if (static_cast<std::int64_t>(n) * d != centers.size()) {
            centers = CenterMatrixT<T>(n, d);
        }
        centers.rows = n;
        centers.cols = d;
        n_clusters = n;
        dim = d;
        for (std::int64_t j = 0; j < d; ++j) {
            for (std::int64_t c = 0; c < n; ++c) centers.data[c + j * n] = data[c * d + j];
        }
    }

    NearestClusterT<T> find_nearest(const T* embedding, std::int32_t d) const override {
        if (n_clusters <= 0 || d != dim) return {-1, T(0)};
        return nearest_scan(centers.data, n_clusters, dim, embedding);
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
