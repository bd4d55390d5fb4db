#pragma once
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "ArrayViewT.hpp"
#include "RouteResponseT.hpp"
#include "RouterProfile.hpp"
#include "RouterT.hpp"

namespace norvane {

// The router Python sees: holds the typed router of the profile's precision
// and refuses arrays of the other element type.
class RouterWrapper {
public:
    std::variant<RouterT<float>, RouterT<double>> router;
    bool is_float64_router = false;

    RouterWrapper(RouterWrapper&&) noexcept = default;
    RouterWrapper& operator=(RouterWrapper&&) noexcept = default;

    static RouterWrapper from_profile(RouterProfile profile);
    // A router of the given precision holding nothing, as cleanup() leaves one.
    static RouterWrapper empty(bool float64);

    RouteResponseT<float> route(ArrayViewT<float, 1> embedding, float cost_bias,
                                const std::vector<std::string>& models) const;
    RouteResponseT<double> route(ArrayViewT<double, 1> embedding, float cost_bias,
                                 const std::vector<std::string>& models) const;
    std::vector<RouteResponseT<float>> route_batch(ArrayViewT<float, 2> embeddings,
                                                   float cost_bias,
                                                   const std::vector<std::string>& models) const;
    std::vector<RouteResponseT<double>> route_batch(ArrayViewT<double, 2> embeddings,
                                                    float cost_bias,
                                                    const std::vector<std::string>& models) const;
    BatchIndices<float> route_batch_indices(ArrayViewT<float, 2> embeddings, float cost_bias,
                                            const std::vector<std::string>& models) const;
    BatchIndices<double> route_batch_indices(ArrayViewT<double, 2> embeddings, float cost_bias,
                                             const std::vector<std::string>& models) const;

    std::string dtype() const { return is_float64_router ? "float64" : "float32"; }
    std::int32_t get_n_clusters() const;
    std::int32_t get_embedding_dim() const;
    std::vector<std::string> get_supported_models() const;
    // The profile the router was built from (an empty one after cleanup()).
    const RouterProfile& get_profile() const;

    // Drops the profile, models and centres; the precision stays.
    void cleanup();

private:
    RouterWrapper() = default;

    template <class T>
    const RouterT<T>& typed() const;
};

}  // namespace norvane
