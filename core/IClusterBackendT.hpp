#pragma once
#include <cstdint>

#include "CenterMatrixT.hpp"
#include "NearestClusterT.hpp"

namespace norvane {

// Nearest-centre search for one precision. The backend keeps its own copy of
// the centres; it never sees the profile.
template <class T>
class IClusterBackendT {
public:
    virtual ~IClusterBackendT() = default;
    // `data` is n_clusters x dim, row-major; the buffer is not kept.
    virtual void load_centers(const T* data, std::int32_t n_clusters, std::int32_t dim) = 0;
    // Like load_centers, but the backend may take `m`'s storage over instead
    // of copying it (large profiles load faster and are held once). Returns
    // whether it did; `m` is then left empty.
    virtual bool adopt_centers(CenterMatrixT<T>& m) {
        load_centers(m.data, static_cast<std::int32_t>(m.rows), static_cast<std::int32_t>(m.cols));
        return false;
    }
    // The centres as loaded, row-major, into n_clusters x dim elements.
    virtual void copy_centers(T* rows) const = 0;
    virtual NearestClusterT<T> find_nearest(const T* embedding, std::int32_t dim) const = 0;
    virtual std::int32_t get_n_clusters() const = 0;
    virtual std::int32_t get_dim() const = 0;
    virtual bool is_accelerated() const = 0;

    // `m` embeddings of `dim` elements, row-major; out[i] is what
    // find_nearest(rows + i * dim, dim) answers. Backends that can share
    // their centre reads between rows override this.
    virtual void find_nearest_batch(const T* rows, std::int64_t m, std::int32_t dim,
                                    NearestClusterT<T>* out) const {
        for (std::int64_t i = 0; i < m; ++i) out[i] = find_nearest(rows + i * dim, dim);
    }
};

}  // namespace norvane
