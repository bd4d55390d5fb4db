// The Python module: converts arguments, forwards to the core, converts back.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <new>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "ProfileReaders.hpp"
#include "RouterProfile.hpp"
#include "RouterWrapper.hpp"
#include "format_message.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using norvane::ArrayViewT;
using norvane::RouterProfile;
using norvane::RouterWrapper;
using norvane::RouteResponseT;
using norvane::format_message;

namespace {

// Arrays must already be CPU memory: the core reads the data pointer as host
// memory. The engine never writes to an embedding, so read-only exports (a
// memory-mapped file, a frozen NumPy array, JAX) are as good as writable ones.
template <class T, class Shape>
using HostArray = nb::ndarray<T, Shape, nb::c_contig, nb::device::cpu, nb::ro>;
// A dimension of -1 accepts any length but fixes the rank, so a two-dimensional array does not
// match a Vector parameter.
template <class T>
using Vector = HostArray<T, nb::shape<-1>>;
// Rows by columns, both free. The c_contig constraint in HostArray is what lets the core treat the
// data as consecutive rows.
template <class T>
using Matrix = HostArray<T, nb::shape<-1, -1>>;

// The view borrows the array's memory and keeps nothing alive, so it must not outlast the Python
// argument it was made from.
template <class T>
ArrayViewT<T, 1> view(const Vector<T>& a) {
    return {a.data(), {a.shape(0)}};
}

// shape(0) is the number of embeddings and shape(1) their length. It borrows just as the
// one-dimensional overload does.
template <class T>
ArrayViewT<T, 2> view(const Matrix<T>& a) {
    return {a.data(), {a.shape(0), a.shape(1)}};
}

// Uses Python's own repr, so strings come out quoted and escaped. The characters are copied into
// the returned string before the temporary Python object goes away.
std::string py_repr(nb::handle h) { return nb::repr(h).c_str(); }

// Profiles and routers travel as their MessagePack bytes.
nb::bytes msgpack_bytes(const RouterProfile& p) {
    // The length is passed explicitly because MessagePack is binary and may contain zero bytes.
    // The Python object gets its own copy, so the local string can go.
    const std::string bytes = p.to_msgpack_bytes();
    return nb::bytes(bytes.data(), bytes.size());
}

// Hands the reader a pointer and length into the bytes object without copying; the by-value
// parameter keeps that object alive for the call.
RouterProfile profile_from(nb::bytes data) {
    return norvane::read_msgpack_profile({data.c_str(), data.size()});
}

// The centres are a variant over element types, so the visitor returns the same pair type for each
// alternative. The text looks like "100 clusters x 768 float32, 5 models".
std::string shape_of(const RouterProfile& p) {
    const auto [rows, cols] = std::visit([](const auto& c) { return std::pair{c.rows, c.cols}; },
                                         p.cluster_centers);
    return format_message("{} clusters x {} {}, {} models", rows, cols,
                          p.is_float64() ? "float64" : "float32", p.models.size());
}

// What a RouteResponse holds on this side: the models of an answer are
// shared by every row of a batch that lands in the same cluster, so a batch
// makes one small object per row and no strings per row.
struct Ranking {
    // Empty when the batch reported no selected model for the cluster (index -1).
    std::string selected_model;
    std::vector<std::string> alternatives;
};

// A single route owns its models (no allocation more than the core made);
// a batch's rows share their cluster's.
template <class T>
struct Answer {
    // Null for a single route and for an unpickled answer; in that case `own` holds the models.
    // When it is set, `own` stays empty and is ignored.
    std::shared_ptr<const Ranking> shared;
    Ranking own;
    std::int32_t cluster_id = 0;
    T cluster_distance = 0;

    // Readers go through here so that they need not know which of the two holds the models. The
    // reference is valid as long as this answer.
    const Ranking& models() const { return shared ? *shared : own; }
};

// Moves the strings out of the core's response, so the argument's names must not be read
// afterwards. The null `shared` makes models() return `own`.
template <class T>
Answer<T> answer_of(RouteResponseT<T>&& r) {
    return {nullptr, Ranking{std::move(r.selected_model), std::move(r.alternatives)}, r.cluster_id,
            r.cluster_distance};
}

// Registers one precision's answer as a Python class. `name` is captured as a bare pointer by the
// repr lambda, so it must live as long as the module; the callers pass string literals. The
// properties are read-only, and `alternatives` builds a new list on each access, so changing that
// list in Python does not alter the answer.
template <class T>
void bind_response(nb::module_& m, const char* name) {
    using R = Answer<T>;
    using State = std::tuple<std::string, std::vector<std::string>, std::int32_t, T>;
    nb::class_<R>(m, name)
        .def_prop_ro("selected_model", [](const R& r) { return r.models().selected_model; })
        .def_prop_ro("alternatives", [](const R& r) { return r.models().alternatives; })
        .def_prop_ro("cluster_id", [](const R& r) { return r.cluster_id; })
        .def_prop_ro("cluster_distance", [](const R& r) { return r.cluster_distance; })
        .def("__repr__",
             [name](const R& r) {
                 // The two model fields go through Python's repr, giving for example
                 // RouteResponse32(selected_model='a', alternatives=['b'], cluster_id=3,
                 // cluster_distance=0.25).
                 return format_message("{}(selected_model={}, alternatives={}, cluster_id={}, "
                                       "cluster_distance={})",
                                       name, py_repr(nb::cast(r.models().selected_model)),
                                       py_repr(nb::cast(r.models().alternatives)), r.cluster_id,
                                       r.cluster_distance);
             })
        .def("__getstate__",
             [](const R& r) {
                 // Goes through models(), so a batch row is pickled with its own full copy of the
                 // names, and the sharing between rows ends there.
                 return State(r.models().selected_model, r.models().alternatives, r.cluster_id,
                              r.cluster_distance);
             })
        .def("__setstate__", [](R& r, const State& s) {
            // nanobind passes __setstate__ an object whose memory is allocated but not
            // constructed, so it must be built with placement new; assigning would act on strings
            // that do not exist yet. The order of the tuple must match __getstate__.
            new (&r) R{nullptr, Ranking{std::get<0>(s), std::get<1>(s)}, std::get<2>(s), std::get<3>(s)};
        });
}

// Exposes loading, saving, validation and read-only access to the metadata. No property has a
// setter, so Python code cannot change a loaded profile through them.
void bind_profile(nb::module_& m) {
    using P = RouterProfile;
    // The factories are static methods and no __init__ is bound, so Python gets a profile from a
    // file, a string, bytes or a pickle.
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
        .def_prop_ro("is_float64", &P::is_float64)
        .def("__repr__",
             [](const P& p) {
                 // The embedding model is quoted by Python's repr, while the shape text is
                 // inserted as it is.
                 return format_message("<RouterProfile {}, embedding_model={}>", shape_of(p),
                                       py_repr(nb::cast(p.metadata.embedding_model)));
             })
        .def("__getstate__", [](const P& p) { return msgpack_bytes(p); })
        .def("__setstate__", [](P& p, nb::bytes state) { new (&p) P(profile_from(state)); });
}

// The array is borrowed for the length of the call and the answer owns its strings, so nothing
// returned points into the caller's memory.
template <class T>
Answer<T> route(const RouterWrapper& r, const Vector<T>& e, float cost_bias,
                const std::vector<std::string>& models) {
    return answer_of(r.route(view(e), cost_bias, models));
}

// From the columnar answers: one Ranking per cluster the batch reached, and
// each row's object made in place in the list.
template <class T>
nb::typed<nb::list, Answer<T>> route_batch(const RouterWrapper& r, const Matrix<T>& e, float cost_bias,
                                           const std::vector<std::string>& models) {
    // The answers come as parallel arrays with one cluster, distance and selected index per row,
    // and `width` alternatives per row laid end to end.
    const auto columns = r.route_batch_indices(view(e), cost_bias, models);
    // The indices in the columns refer to positions in this list.
    const std::vector<std::string> ids = r.get_supported_models();
    // One empty slot per cluster, filled the first time a row lands there. The max keeps a
    // negative count from becoming a huge size in the cast.
    std::vector<std::shared_ptr<const Ranking>> by_cluster(
        static_cast<std::size_t>(std::max(r.get_n_clusters(), 0)));
    const std::size_t n = columns.cluster_id.size();
    // PyList_New returns a new reference with null slots, so it is stolen, not borrowed, and each
    // of the n slots must be filled before the list reaches Python.
    nb::list out = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(n)));
    // A null result means Python has already set an error, and python_error carries it on to the
    // caller.
    if (!out.is_valid()) throw nb::python_error();
    const nb::handle type = nb::type<Answer<T>>();
    for (std::size_t i = 0; i < n; ++i) {
        // A reference into the table, so that filling it below also serves later rows. Sharing
        // works because within one call the cost bias and the model filter are the same for all
        // rows, leaving the ranking to depend on the cluster.
        auto& ranking = by_cluster[static_cast<std::size_t>(columns.cluster_id[i])];
        if (!ranking) {
            Ranking made;
            // A negative index means no model, and the name is then left empty.
            if (columns.selected[i] >= 0) made.selected_model = ids[static_cast<std::size_t>(columns.selected[i])];
            for (std::size_t k = 0; k < columns.width; ++k) {
                // Row i's alternatives start at i * width: with a width of 3, row 2's second
                // alternative is element 7. Negative entries are padding, so 4, 1, -1 yields two
                // names.
                const std::int32_t a = columns.alternatives[i * columns.width + k];
                if (a >= 0) made.alternatives.push_back(ids[static_cast<std::size_t>(a)]);
            }
            ranking = std::make_shared<const Ranking>(std::move(made));
        }
        // Three steps that must stay in this order: allocate the Python object without
        // constructing it, build the Answer in its memory, then mark it ready so that nanobind
        // treats it as live and destroys it later. Copying `ranking` here adds a reference, not
        // another set of strings.
        nb::object item = nb::inst_alloc(type);
        new (nb::inst_ptr<Answer<T>>(item)) Answer<T>{ranking, {}, columns.cluster_id[i], columns.distance[i]};
        nb::inst_mark_ready(item);
        // PyList_SET_ITEM takes over the reference, hence the release; without it the item would
        // be dropped twice. It does not free what the slot held before, which is right for a fresh
        // list.
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), item.release().ptr());
    }
    // Borrowing takes a second reference for the typed handle, and the one held by `out` is
    // dropped on return.
    return nb::borrow<nb::typed<nb::list, Answer<T>>>(out);
}

// A NumPy array that owns the vector's storage.
template <class V>
nb::object numpy_of(std::vector<V>&& values, std::initializer_list<std::size_t> shape) {
    // The vector is moved to the heap so that its storage outlives this call; the elements
    // themselves are not copied.
    auto* owned = new std::vector<V>(std::move(values));
    // The capsule deletes the vector once the last array referring to it is gone. The product of
    // `shape` must equal the number of values, since NumPy sees just the pointer and the shape.
    nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<V>*>(p); });
    return nb::cast(nb::ndarray<nb::numpy, V>(owned->data(), shape.size(), shape.begin(), owner));
}

// route_batch's answers as arrays: for bulk work, where building one Python
// object per row would cost more than the routing itself.
template <class T>
nb::dict route_batch_arrays(const RouterWrapper& r, const Matrix<T>& e, float cost_bias,
                            const std::vector<std::string>& models) {
    // Not const, unlike in route_batch, because the columns are moved out into the arrays below.
    auto columns = r.route_batch_indices(view(e), cost_bias, models);
    // Must be read before cluster_id is moved away, and it sizes all four arrays.
    const std::size_t n = columns.cluster_id.size();
    nb::dict out;
    // Python code should test for -1 before indexing this list, since a negative index there would
    // pick the last name.
    out["model_ids"] = r.get_supported_models();
    out["selected"] = numpy_of(std::move(columns.selected), {n});
    // Two-dimensional, one row per embedding: 256 embeddings with a width of 3 give a 256 x 3
    // array.
    out["alternatives"] = numpy_of(std::move(columns.alternatives), {n, columns.width});
    out["cluster_id"] = numpy_of(std::move(columns.cluster_id), {n});
    out["cluster_distance"] = numpy_of(std::move(columns.distance), {n});
    return out;
}

// Binds the router with a float and a double overload of each routing call. nanobind tries the
// overloads without conversion first, so a float64 array reaches the double version even though
// float is registered before it.
void bind_router(nb::module_& m) {
    using W = RouterWrapper;
    // The default for `models` in all six routing overloads: an empty list.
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
        .def_static(
            "from_msgpack_bytes", [](nb::bytes data) { return W::from_profile(profile_from(data)); },
            "data"_a, "Load router from MessagePack binary data")
        .def(
            "to_msgpack_bytes", [](const W& w) { return msgpack_bytes(w.get_profile()); },
            "The router's profile as MessagePack binary data")
        .def("route", &route<float>, "embedding"_a, "cost_bias"_a = 0.5f, "models"_a = no_filter,
             "Route using embedding (float32)")
        .def("route", &route<double>, "embedding"_a, "cost_bias"_a = 0.5f, "models"_a = no_filter,
             "Route using embedding (float64)")
        .def("route_batch", &route_batch<float>, "embeddings"_a, "cost_bias"_a = 0.5f,
             "models"_a = no_filter, "Batch route embeddings (float32)")
        .def("route_batch", &route_batch<double>, "embeddings"_a, "cost_bias"_a = 0.5f,
             "models"_a = no_filter, "Batch route embeddings (float64)")
        .def("route_batch_arrays", &route_batch_arrays<float>, "embeddings"_a, "cost_bias"_a = 0.5f,
             "models"_a = no_filter,
             "Batch route embeddings (float32) into arrays: cluster_id, cluster_distance, and the "
             "selected model and alternatives as indices into model_ids (-1: none)")
        .def("route_batch_arrays", &route_batch_arrays<double>, "embeddings"_a, "cost_bias"_a = 0.5f,
             "models"_a = no_filter,
             "Batch route embeddings (float64) into arrays: cluster_id, cluster_distance, and the "
             "selected model and alternatives as indices into model_ids (-1: none)")
        .def("get_supported_models", &W::get_supported_models)
        .def("get_n_clusters", &W::get_n_clusters)
        .def("get_embedding_dim", &W::get_embedding_dim)
        .def("cleanup", &W::cleanup, "Explicit cleanup to prevent memory leaks")
        .def_prop_ro("dtype", &W::dtype)
        .def("__repr__",
             [](const W& w) {
                 // A router with no clusters has no shape to show, so its precision is printed
                 // alone.
                 if (w.get_n_clusters() == 0) return format_message("<Router empty {}>", w.dtype());
                 // From the router itself: its profile's centres may live in
                 // the backend alone, and a repr should not copy them back.
                 return format_message("<Router {} clusters x {} {}, {} models>", w.get_n_clusters(),
                                       w.get_embedding_dim(), w.dtype(), w.get_supported_models().size());
             })
        // An emptied router travels as its precision alone: an empty profile
        // has no MessagePack form a reader accepts.
        .def("__getstate__",
             [](const W& w) {
                 // The state is a pair of profile bytes and dtype. For an empty router it is, for
                 // example, (b"", "float64"), and get_profile is not called at all.
                 const bool empty = w.get_n_clusters() == 0;
                 return std::make_tuple(empty ? nb::bytes("", 0) : msgpack_bytes(w.get_profile()),
                                        w.dtype());
             })
        .def("__setstate__", [](W& w, const std::tuple<nb::bytes, std::string>& s) {
            // Empty bytes mark an emptied router, and dtype then chooses its precision. Otherwise
            // the router is rebuilt from the profile and dtype is not consulted. As with the other
            // classes, the object's memory is raw at this point, so placement new constructs it.
            const auto& [data, dtype] = s;
            new (&w) W(data.size() == 0 ? W::empty(dtype == "float64")
                                        : W::from_profile(profile_from(data)));
        });
}

}  // namespace

// The name given here becomes part of the init function Python looks up, so it must match the name
// the extension is built and imported under.
NB_MODULE(norvane_core_ext, m) {
    m.doc() = "Norvane Router C++ Core - High-performance routing engine";
    // The answer classes have to be registered before a routing call can return one: route_batch
    // looks its type up by Answer<T> and allocates instances of it.
    bind_response<float>(m, "RouteResponse32");
    bind_response<double>(m, "RouteResponse64");
    bind_profile(m);
    bind_router(m);
    m.attr("__version__") = "0.1.11";
}
