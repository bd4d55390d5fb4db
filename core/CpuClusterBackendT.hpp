#pragma once
#include <cmath>
#include <cstring>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "CenterMatrixT.hpp"
#include "IClusterBackendT.hpp"
#include "kernels/NearestKernels.hpp"

namespace norvane {

template <class T>
class CpuClusterBackendT final : public IClusterBackendT<T> {
public:
    // The centres packed in panels (see kernels/NearestKernels.hpp): `rows` is the
    // centre count rounded up to whole panels, `cols` the dimension.
    CenterMatrixT<T> centers;
    std::int32_t n_clusters = 0;
    std::int32_t dim = 0;
    // Batches at least this large are screened; below that the exact scan is
    // as fast. Profiles of fewer centres than kScreenMinCenters screen with
    // one lane per row, larger ones with one lane per centre.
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
        norms = std::make_unique<Norms>();
    }

    // Packs in place, panel by panel through a scratch copy, when `m` has the
    // spare rows the padded last panel needs.
    bool adopt_centers(CenterMatrixT<T>& m) override {
        constexpr std::int64_t P = kPanelWidth<T>;
        static_assert(kRowBlock % P == 0, "producers' spare rows must cover a panel's padding");
        const std::int64_t n = m.rows, d = m.cols;
        const std::int64_t padded = panel_count<T>(n) * P;
        if (n <= 0 || d <= 0 || n + m.spare_rows < padded) {
            load_centers(m.data, static_cast<std::int32_t>(n), static_cast<std::int32_t>(d));
            return false;
        }
        std::vector<T> scratch(static_cast<std::size_t>(P * d));
        for (std::int64_t p = 0; p * P < n; ++p) {
            T* panel = m.data + p * P * d;
            const std::int64_t live = n - p * P < P ? n - p * P : P;
            std::memcpy(scratch.data(), panel, static_cast<std::size_t>(live * d) * sizeof(T));
            pack_panels(scratch.data(), live, d, panel);
        }
        const std::int64_t spare = n + m.spare_rows - padded;
        centers = CenterMatrixT<T>::adopt(m.release(), padded, d, spare);
        n_clusters = static_cast<std::int32_t>(n);
        dim = static_cast<std::int32_t>(d);
        norms = std::make_unique<Norms>();
        return true;
    }

    void copy_centers(T* rows) const override {
        constexpr std::int64_t P = kPanelWidth<T>;
        for (std::int64_t c0 = 0; c0 < n_clusters; c0 += P) {
            const T* panel = centers.data + c0 * dim;
            const std::int64_t live = n_clusters - c0 < P ? n_clusters - c0 : P;
            for (std::int64_t l = 0; l < live; ++l) {
                T* row = rows + (c0 + l) * dim;
                for (std::int64_t j = 0; j < dim; ++j) row[j] = panel[j * P + l];
            }
        }
    }

    NearestClusterT<T> find_nearest(const T* embedding, std::int32_t d) const override {
        NearestClusterT<T> out;
        find_nearest_batch(embedding, 1, d, &out);
        return out;
    }

    void find_nearest_batch(const T* rows, std::int64_t m, std::int32_t d,
                            NearestClusterT<T>* out) const override {
        nearest_batch(rows, m, d, out, nullptr);
    }

    // find_nearest_batch, telling `stats` (if not null) what screening did.
    void nearest_batch(const T* rows, std::int64_t m, std::int32_t d, NearestClusterT<T>* out,
                       ScreenStats* stats) const {
        if (n_clusters <= 0 || d != dim) {
            for (std::int64_t i = 0; i < m; ++i) out[i] = {-1, T(0)};
            return;
        }
        if (dim == 0) {  // every squared distance is the empty sum
            for (std::int64_t i = 0; i < m; ++i) out[i] = {0, T(0)};
            return;
        }
        const SimdLevel level = active_simd_level();
        const bool few = n_clusters < kScreenMinCenters;
        const auto screened = few ? nearest_few_kernel<T>(level) : nearest_screened_kernel<T>(level);
        // Under another floating-point mode the screens' bounds do not hold:
        // the exact scan answers as route() does in any mode.
        if (screened && m >= kScreenMinRows && default_floating_point_mode()) {
            const Norms& nm = centre_norms();
            if (nm.finite) {
                ScreenInputs<T> in{centers.data, n_clusters, dim, nm.norm2.data(), nm.norm.data(), nullptr,
                                   nm.rows.data()};
                if constexpr (std::is_same_v<T, float>) {
                    if (!few && screens_in_bfloat16(level)) in.bfloat = bfloat_centres(nm);
                    if (screens_in_int16(level)) in.int16 = int16_centres(nm);
                }
                screened(in, rows, m, out, stats);
                return;
            }
        }
        nearest_rows_kernel<T>(level)(centers.data, n_clusters, dim, rows, m, out);
    }

    std::int32_t get_n_clusters() const override { return n_clusters; }
    std::int32_t get_dim() const override { return dim; }
    bool is_accelerated() const override { return false; }

private:
    // What screening needs of the centres: each squared norm (summed in
    // double) and its root, and whether every coordinate is finite. Computed
    // on the first screened batch, so that routers that never route large
    // batches never pay for it; call_once keeps concurrent batches safe.
    struct Norms {
        std::once_flag once;
        std::vector<double> norm2, norm;
        std::vector<T> rows;  // the centres row-major, when few
        bool finite = false;
        // Built on the first batch a bfloat16 or integer screen takes
        // (float only).
        std::once_flag bfloat_once, int16_once;
        BfloatCentres bfloat;
        Int16Centres int16;
    };
    std::unique_ptr<Norms> norms = std::make_unique<Norms>();

    const BfloatView* bfloat_centres(const Norms& nm) const {
        static_assert(std::is_same_v<T, float>, "bfloat16 screens read float centres");
        std::call_once(norms->bfloat_once, [&] {
            std::vector<float> rows(static_cast<std::size_t>(n_clusters) * dim);
            copy_centers(rows.data());
            norms->bfloat = make_bfloat_centres(rows.data(), n_clusters, dim, nm.norm2.data());
        });
        return &norms->bfloat.view;
    }

    // Null when the centres' values leave the range the integer screen takes.
    const Int16View* int16_centres(const Norms& nm) const {
        static_assert(std::is_same_v<T, float>, "integer screens read float centres");
        std::call_once(norms->int16_once, [&] {
            const std::vector<T>& rows = nm.rows.empty() ? row_major() : nm.rows;
            norms->int16 = make_int16_centres(rows.data(), n_clusters, dim, nm.norm2.data());
        });
        return norms->int16.view.n > 0 ? &norms->int16.view : nullptr;
    }

    std::vector<T> row_major() const {
        std::vector<T> rows(static_cast<std::size_t>(n_clusters) * dim);
        copy_centers(rows.data());
        return rows;
    }

    const Norms& centre_norms() const {
        std::call_once(norms->once, [this] {
            Norms& nm = *norms;
            constexpr std::int64_t P = kPanelWidth<T>;
            nm.norm2.assign(static_cast<std::size_t>(n_clusters), 0.0);
            // Walks the panels in memory order; the bounds hold for any
            // summation order. A NaN or infinite coordinate makes its sum
            // non-finite (so does an overflowing square, which only turns
            // screening off).
            for (std::int64_t c0 = 0; c0 < n_clusters; c0 += P) {
                const T* panel = centers.data + c0 * dim;
                const std::int64_t live = n_clusters - c0 < P ? n_clusters - c0 : P;
                for (std::int64_t j = 0; j < dim; ++j) {
                    for (std::int64_t l = 0; l < live; ++l) {
                        const double v = static_cast<double>(panel[j * P + l]);
                        nm.norm2[static_cast<std::size_t>(c0 + l)] += v * v;
                    }
                }
            }
            if (n_clusters < kScreenMinCenters) {
                nm.rows.resize(static_cast<std::size_t>(n_clusters) * dim);
                copy_centers(nm.rows.data());
            }
            nm.finite = true;
            nm.norm.resize(nm.norm2.size());
            for (std::size_t c = 0; c < nm.norm2.size(); ++c) {
                nm.finite = nm.finite && std::isfinite(nm.norm2[c]);
                nm.norm[c] = std::sqrt(nm.norm2[c]);
            }
        });
        return *norms;
    }

public:
};

template <class T>
std::unique_ptr<IClusterBackendT<T>> make_cluster_backend() {
    return std::make_unique<CpuClusterBackendT<T>>();
}

}  // namespace norvane
