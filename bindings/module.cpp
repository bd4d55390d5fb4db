// The Python module: converts arguments, forwards to the core, converts back.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "ProfileReaders.hpp"
#include "RouterProfile.hpp"
#include "RouterWrapper.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using norvane::ArrayViewT;
using norvane::RouterProfile;
using norvane::RouterWrapper;
using norvane::RouteResponseT;

namespace {

// Arrays must already be CPU memory: the core reads the data pointer as host
// memory. No read-only marker, so a read-only buffer export is refused.
template <class T, class Shape>
using HostArray = nb::ndarray<T, Shape, nb::c_contig, nb::device::cpu>;
template <class T>
using Vector = HostArray<T, nb::shape<-1>>;
template <class T>
using Matrix = HostArray<T, nb::shape<-1, -1>>;

template <class T>
ArrayViewT<T, 1> view(const Vector<T>& a) {
    return {a.data(), {a.shape(0)}};
}

template <class T>
ArrayViewT<T, 2> view(const Matrix<T>& a) {
    return {a.data(), {a.shape(0), a.shape(1)}};
}

template <class T>
void bind_response(nb::module_& m, const char* name) {
    using R = RouteResponseT<T>;
    nb::class_<R>(m, name)
        .def_prop_ro("selected_model", [](const R& r) { return r.selected_model; })
        .def_prop_ro("alternatives", [](const R& r) { return r.alternatives; })
        .def_prop_ro("cluster_id", [](const R& r) { return r.cluster_id; })
        .def_prop_ro("cluster_distance", [](const R& r) { return r.cluster_distance; });
}

void bind_profile(nb::module_& m) {
    using P = RouterProfile;
    nb::class_<P>(m, "RouterProfile")
        .def_static("from_json_file", &P::from_json_file, "path"_a, "Load profile from JSON file")
        .def_static("from_json_string", &P::from_json_string, "json_str"_a,
                    "Load profile from JSON string")
        .def_static("from_msgpack_file", &P::from_msgpack_file, "path"_a,
                    "Load profile from MessagePack binary file")
        .def_static(
            "from_msgpack_bytes",
            [](nb::bytes data) {
                return norvane::read_msgpack_profile({data.c_str(), data.size()});
            },
            "data"_a, "Load profile from MessagePack binary data")
        .def("to_json_string", &P::to_json_string, "Serialize profile to JSON string")
        .def("to_json_file", &P::to_json_file, "path"_a, "Write profile to JSON file")
        .def(
            "to_msgpack_bytes",
            [](const P& p) {
                const std::string bytes = p.to_msgpack_bytes();
                return nb::bytes(bytes.data(), bytes.size());
            },
            "Serialize profile to MessagePack binary data")
        .def("to_msgpack_file", &P::to_msgpack_file, "path"_a,
             "Write profile to MessagePack binary file")
        .def("validate", &P::validate, "Validate profile data")
        .def_prop_ro("n_clusters", [](const P& p) { return p.metadata.n_clusters; })
        .def_prop_ro("embedding_model", [](const P& p) { return p.metadata.embedding_model; })
        .def_prop_ro("dtype", [](const P& p) { return p.metadata.dtype; })
        .def_prop_ro("silhouette_score", [](const P& p) { return p.metadata.silhouette_score; })
        .def_prop_ro("allow_trust_remote_code",
                     [](const P& p) { return p.metadata.allow_trust_remote_code; })
        .def_prop_ro("default_cost_preference",
                     [](const P& p) { return p.metadata.routing.default_cost_preference; })
        .def_prop_ro("lambda_min", [](const P& p) { return p.metadata.routing.lambda_min; })
        .def_prop_ro("lambda_max", [](const P& p) { return p.metadata.routing.lambda_max; })
        .def_prop_ro("max_alternatives",
                     [](const P& p) { return p.metadata.routing.max_alternatives; })
        .def_prop_ro("max_iter", [](const P& p) { return p.metadata.clustering.max_iter; })
        .def_prop_ro("random_state", [](const P& p) { return p.metadata.clustering.random_state; })
        .def_prop_ro("n_init", [](const P& p) { return p.metadata.clustering.n_init; })
        .def_prop_ro("algorithm", [](const P& p) { return p.metadata.clustering.algorithm; })
        .def_prop_ro("normalization_strategy",
                     [](const P& p) { return p.metadata.clustering.normalization_strategy; })
        .def_prop_ro("is_float32", &P::is_float32)
        .def_prop_ro("is_float64", &P::is_float64);
}

template <class T>
RouteResponseT<T> route(const RouterWrapper& r, const Vector<T>& e, float cost_bias,
                        const std::vector<std::string>& models) {
    return r.route(view(e), cost_bias, models);
}

template <class T>
std::vector<RouteResponseT<T>> route_batch(const RouterWrapper& r, const Matrix<T>& e,
                                           float cost_bias,
                                           const std::vector<std::string>& models) {
    return r.route_batch(view(e), cost_bias, models);
}

void bind_router(nb::module_& m) {
    using W = RouterWrapper;
    const auto no_filter = std::vector<std::string>{};
    nb::class_<W>(m, "Router")
        .def_static(
            "from_json_file",
            [](const std::string& path) { return W::from_profile(RouterProfile::from_json_file(path)); },
            "path"_a, "Load router from JSON profile file")
        .def_static(
            "from_json_string",
            [](const std::string& text) {
                return W::from_profile(RouterProfile::from_json_string(text));
            },
            "json_str"_a, "Load router from JSON string")
        .def_static(
            "from_msgpack_file",
            [](const std::string& path) {
                return W::from_profile(RouterProfile::from_msgpack_file(path));
            },
            "path"_a, "Load router from MessagePack binary file")
        .def("route", &route<float>, "embedding"_a, "cost_bias"_a = 0.5f, "models"_a = no_filter,
             "Route using embedding (float32)")
        .def("route", &route<double>, "embedding"_a, "cost_bias"_a = 0.5f, "models"_a = no_filter,
             "Route using embedding (float64)")
        .def("route_batch", &route_batch<float>, "embeddings"_a, "cost_bias"_a = 0.5f,
             "models"_a = no_filter, "Batch route embeddings (float32)")
        .def("route_batch", &route_batch<double>, "embeddings"_a, "cost_bias"_a = 0.5f,
             "models"_a = no_filter, "Batch route embeddings (float64)")
        .def("get_supported_models", &W::get_supported_models)
        .def("get_n_clusters", &W::get_n_clusters)
        .def("get_embedding_dim", &W::get_embedding_dim)
        .def("cleanup", &W::cleanup, "Explicit cleanup to prevent memory leaks")
        .def_prop_ro("dtype", &W::dtype);
}

}  // namespace

NB_MODULE(norvane_core_ext, m) {
    m.doc() = "Norvane Router C++ Core - High-performance routing engine";
    bind_response<float>(m, "RouteResponse32");
    bind_response<double>(m, "RouteResponse64");
    bind_profile(m);
    bind_router(m);
    m.attr("__version__") = "0.1.11";
}
