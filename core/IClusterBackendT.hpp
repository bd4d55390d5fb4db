#pragma once
#include <cstdint>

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
