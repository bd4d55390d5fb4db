/*
 * Fixes the precision once, when the wrapper is built, and forwards later calls to the router
 * held. Array calls pass through typed(), which refuses the other element type, while the getters
 * and cleanup() visit whichever router is there. The variant's index and is_float64_router must
 * agree, so both are set together.
 */
#include "RouterWrapper.hpp"

#include <stdexcept>
#include <type_traits>
#include <utility>

namespace norvane {

// These pair with the extern template declarations in RouterT.hpp; without them, users of the
// class could fail to link.
template class RouterT<float>;
template class RouterT<double>;

RouterWrapper RouterWrapper::from_profile(RouterProfile profile) {
    RouterWrapper w;
    // Tested before the profile is moved away. It follows the centres' real element type, so a
    // wrong metadata.dtype cannot pick the wrong router.
    if (profile.is_float64()) {
        auto built = RouterT<double>::from_profile(std::move(profile));
        if (!built) throw std::runtime_error(built.error());
        w.router.emplace<1>(std::move(built).value());
        w.is_float64_router = true;
    } else {
        auto built = RouterT<float>::from_profile(std::move(profile));
        if (!built) throw std::runtime_error(built.error());
        w.router.emplace<0>(std::move(built).value());
        w.is_float64_router = false;
    }
    return w;
}

RouterWrapper RouterWrapper::empty(bool float64) {
    RouterWrapper w;
    // A default-built variant already holds RouterT<float>, so only float64 needs an emplace.
    if (float64) w.router.emplace<1>();
    w.is_float64_router = float64;
    return w;
}

template <class T>
const RouterT<T>& RouterWrapper::typed() const {
    // The precision check comes before anything else, so a mismatched array
    // is refused even when its length is wrong too.
    if constexpr (std::is_same_v<T, float>) {
        if (is_float64_router) throw std::invalid_argument("Router expects float64, got float32");
    } else {
        if (!is_float64_router) throw std::invalid_argument("Router expects float32, got float64");
    }
    return std::get<RouterT<T>>(router);
}

RouteResponseT<float> RouterWrapper::route(ArrayViewT<float, 1> e, float cost_bias,
                                           const std::vector<std::string>& models) const {
    return typed<float>().route(e.data, e.shape[0], cost_bias, models);
}

RouteResponseT<double> RouterWrapper::route(ArrayViewT<double, 1> e, float cost_bias,
                                            const std::vector<std::string>& models) const {
    return typed<double>().route(e.data, e.shape[0], cost_bias, models);
}

std::vector<RouteResponseT<float>> RouterWrapper::route_batch(
    ArrayViewT<float, 2> e, float cost_bias, const std::vector<std::string>& models) const {
    // shape[0] counts rows and shape[1] is their length. Zero rows return early, so a 0 x 7 array
    // gives an empty result whatever the embedding size.
    return typed<float>().route_batch(e.data, e.shape[0], e.shape[1], cost_bias, models);
}

std::vector<RouteResponseT<double>> RouterWrapper::route_batch(
    ArrayViewT<double, 2> e, float cost_bias, const std::vector<std::string>& models) const {
    return typed<double>().route_batch(e.data, e.shape[0], e.shape[1], cost_bias, models);
}

BatchIndices<float> RouterWrapper::route_batch_indices(
    ArrayViewT<float, 2> e, float cost_bias, const std::vector<std::string>& models) const {
    return typed<float>().route_batch_indices(e.data, e.shape[0], e.shape[1], cost_bias, models);
}

BatchIndices<double> RouterWrapper::route_batch_indices(
    ArrayViewT<double, 2> e, float cost_bias, const std::vector<std::string>& models) const {
    return typed<double>().route_batch_indices(e.data, e.shape[0], e.shape[1], cost_bias, models);
}

std::int32_t RouterWrapper::get_n_clusters() const {
    return std::visit([](const auto& r) { return r.get_n_clusters(); }, router);
}

std::int32_t RouterWrapper::get_embedding_dim() const {
    return std::visit([](const auto& r) { return r.get_embedding_dim(); }, router);
}

std::vector<std::string> RouterWrapper::get_supported_models() const {
    return std::visit([](const auto& r) { return r.get_supported_models(); }, router);
}

const RouterProfile& RouterWrapper::get_profile() const {
    // The explicit return type matters: a deduced one would copy the profile and return a dangling
    // reference.
    return std::visit([](const auto& r) -> const RouterProfile& { return r.full_profile(); }, router);
}

void RouterWrapper::cleanup() {
    // Assigning a fresh router of the same type keeps the variant's index, so a float64 wrapper
    // still refuses float32 arrays afterwards.
    std::visit([](auto& r) { r = std::remove_cvref_t<decltype(r)>(); }, router);
}

}  // namespace norvane
