/*
 * Turns arbitrary input bytes into checks on profile reading and on routing, and throws
 * PropertyViolation when a result breaks a stated property. The two reader checks accept a refused
 * input and hand a loaded profile to check_loaded, which routes a zero vector and then compares
 * round trips with same_profile. The routing check draws a SIMD level, a profile and a batch from
 * one Bytes cursor, then holds route against a plain reference and route_batch against the single
 * routes. Each draw moves that cursor, so the order of the take calls is the input format:
 * reordering them changes what a saved input means.
 */
#include "FuzzChecks.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "MsgpackSkim.hpp"
#include "ProfileReaders.hpp"
#include "RouterProfile.hpp"
#include "RouterWrapper.hpp"
#include "SimdLevel.hpp"

namespace norvane::fuzz {

namespace {

// Called outside the try blocks and capture lambdas, so a violation leaves the check and is not
// mistaken for a refusal.
void require(bool ok, const char* what) {
    if (!ok) throw PropertyViolation(what);
}

template <class T>
bool same_value(T a, T b) {
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof(T)) == 0;
}

// The caller must have compared the lengths first; n = 0 counts as equal.
template <class T>
bool same_values(const T* a, const T* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (!same_value(a[i], b[i])) return false;
    }
    return true;
}

bool all_finite(const RouterProfile& p) {
    auto finite = [](float v) { return std::isfinite(v); };
    const auto& md = p.metadata;
    if (!finite(md.silhouette_score) || !finite(md.routing.lambda_min) ||
        !finite(md.routing.lambda_max) || !finite(md.routing.default_cost_preference))
        return false;
    for (const auto& m : p.models) {
        if (!finite(m.cost_per_1m_input_tokens) || !finite(m.cost_per_1m_output_tokens) ||
            !std::all_of(m.error_rates.begin(), m.error_rates.end(), finite))
            return false;
    }
    return std::visit(
        [](const auto& m) {
            return std::all_of(m.data, m.data + m.size(), [](auto v) { return std::isfinite(v); });
        },
        p.cluster_centers);
}

// Whatever a reader returned: routing it must not crash, and a valid profile
// must come back unchanged from the round trips that are exact.
void check_loaded(const RouterProfile& p) {
    // An invalid profile is still routed below; it skips just the round trips.
    bool valid = true;
    try {
        p.validate();
    } catch (const std::invalid_argument&) {
        valid = false;
    }
    auto router = RouterWrapper::from_profile(p);
    const std::size_t dim = static_cast<std::size_t>(router.get_embedding_dim());
    try {
        if (p.is_float64()) {
            // A zero vector in the element type of the centres, with the length the router
            // reports, so the query itself has the right shape.
            const std::vector<double> x(dim);
            router.route(ArrayViewT<double, 1>{x.data(), {dim}}, 0.5f, {});
        } else {
            const std::vector<float> x(dim);
            router.route(ArrayViewT<float, 1>{x.data(), {dim}}, 0.5f, {});
        }
    } catch (const std::invalid_argument&) {  // a model without a rate for the cluster
    }
    if (!valid) return;

    // Runs before the finiteness test because this format carries NaN and infinity too, and
    // same_value accepts a NaN that comes back as NaN.
    require(same_profile(read_msgpack_profile(p.to_msgpack_bytes()), p),
            "MessagePack round trip changed a valid profile");
    // JSON has no NaN or infinity, so a profile holding one cannot be expected to survive that
    // trip.
    if (!all_finite(p)) return;
    std::string text;
    try {
        text = p.to_json_string();
    } catch (const std::exception& e) {
        // Only strings that are not UTF-8 (possible from MessagePack) may fail.
        require(std::string_view(e.what()).find("type_error.316") != std::string_view::npos,
                "JSON writer failed on a valid, finite profile");
        return;
    }
    require(same_profile(read_json_profile(text), p), "JSON round trip changed a valid profile");
}

// Reads fixed-size values off the input, zero-filled once it runs out.
struct Bytes {
    // A view, not a copy: the input must outlive this cursor.
    std::string_view rest;
    template <class T>
    T take() {
        // With one byte left, a four-byte take copies that byte, leaves the other three zero and
        // empties the view; later takes return zero. T must be trivially copyable.
        T v{};
        const std::size_t k = std::min(sizeof(T), rest.size());
        std::memcpy(&v, rest.data(), k);
        rest.remove_prefix(k);
        return v;
    }
    std::string name() {
        static constexpr char kAlphabet[] = "ab/-";
        std::string s;
        // Gives one to three characters: a first byte of 5 makes i run 2, 1, 0. The tiny alphabet
        // makes repeated names likely, and its slash lets different pairs share an id: "a/b" with
        // "a" and "a" with "b/a" both become "a/b/a".
        for (int i = take<std::uint8_t>() % 3; i >= 0; --i) s += kAlphabet[take<std::uint8_t>() % 4];
        return s;
    }
};

// One routing result in a form that does not depend on T. When error is set, the other fields
// carry no meaning.
struct Outcome {
    std::optional<std::string> error;
    std::string selected;
    std::vector<std::string> alternatives;
    std::int32_t cluster = -1;
    // A double holds every float exactly, so casting back to T loses nothing.
    double distance = 0;  // compared bit for bit through T below
};

template <class T>
bool same_outcome(const Outcome& a, const Outcome& b) {
    // A failure on one side alone is a mismatch, and two failures must agree in both exception
    // type and message.
    if (a.error || b.error) return a.error == b.error;
    return a.selected == b.selected && a.alternatives == b.alternatives && a.cluster == b.cluster &&
           same_value(static_cast<T>(a.distance), static_cast<T>(b.distance));
}

// The prefix keeps the two exception types apart even when their messages match. Other exceptions
// pass through to the caller.
template <class F>
Outcome capture(F&& f) {
    Outcome o;
    try {
        f(o);
    } catch (const std::invalid_argument& e) {
        o.error = std::string("invalid_argument: ") + e.what();
    } catch (const std::runtime_error& e) {
        o.error = std::string("runtime_error: ") + e.what();
    }
    return o;
}

// The specified routing, written plainly: row-major scan, then the scorer's
// full ranking.
template <class T>
Outcome reference_route(const RouterProfile& p, const std::vector<T>& x, float bias,
                        const std::vector<std::string>& filter) {
    return capture([&](Outcome& o) {
        const auto& m = std::get<CenterMatrixT<T>>(p.cluster_centers);
        if (x.size() != static_cast<std::size_t>(m.cols)) {
            // same_outcome compares this text with the router's own message, so the wording and
            // the order of the two numbers must stay in step with it.
            throw std::invalid_argument("dimension mismatch: " + std::to_string(m.cols) + " vs " +
                                        std::to_string(x.size()));
        }
        std::vector<T> s(static_cast<std::size_t>(m.rows));
        for (std::int64_t c = 0; c < m.rows; ++c) {
            T sum = 0;
            for (std::int64_t j = 0; j < m.cols; ++j) {
                // Summing in T and in column order matters: a wider type or another order could
                // round differently, and the distance is compared bit for bit.
                const T diff = m.data[c * m.cols + j] - x[j];
                sum += diff * diff;
            }
            s[c] = sum;
        }
        std::size_t b = 0;
        for (std::size_t c = 0; c < s.size(); ++c) {
            // The strict comparison keeps the lowest index on a tie: sums 4, 1, 1 pick centre 1. A
            // NaN sum never wins from a later position, but one at centre 0 stays chosen, since
            // comparisons with it are false.
            if (s[b] > s[c]) b = c;
        }
        ModelScorer scorer;
        scorer.set_models(p.models);
        scorer.set_lambda_range(p.metadata.routing.lambda_min, p.metadata.routing.lambda_max);
        const auto ranking = scorer.score(static_cast<std::int32_t>(b), bias, filter);
        // With nothing ranked, the selection stays empty while cluster and distance are still
        // reported.
        if (!ranking.empty()) {
            o.selected = ranking[0].model_id;
            // A negative setting wraps to a huge limit, so all the remaining models are listed; 0
            // lists none, and 2 lists ranks 1 and 2.
            const auto limit = static_cast<std::uint64_t>(p.metadata.routing.max_alternatives);
            for (std::uint64_t i = 1; i < ranking.size() && i <= limit; ++i) {
                o.alternatives.push_back(ranking[i].model_id);
            }
        }
        o.cluster = static_cast<std::int32_t>(b);
        o.distance = static_cast<double>(std::sqrt(s[b]));
    });
}

template <class T>
Outcome from_response(const RouteResponseT<T>& r) {
    Outcome o;
    o.selected = r.selected_model;
    o.alternatives = r.alternatives;
    o.cluster = r.cluster_id;
    o.distance = static_cast<double>(r.cluster_distance);
    return o;
}

template <class T>
void check_route_typed(Bytes& in) {
    RouterProfile p;
    // Batches of 8 rows or more are screened: one lane per centre from 128
    // centres on, one lane per row below. Their values come from an offset
    // and scale the input picks (cancellation, subnormals, huge values),
    // noise, and raw input values here and there.
    const int kind = in.take<std::uint8_t>() % 4;
    // Kinds 2 and 3 leave both flags false and give small shapes whose values are all read
    // straight from the input.
    const bool large = kind == 0, few = kind == 1, screened = large || few;
    // Centre counts run from 128 to 327, 1 to 127, or 1 to 40, so the first two ranges meet at the
    // switch between layouts without overlapping.
    const std::int64_t n = large ? 128 + in.take<std::uint8_t>() % 200
                         : few   ? 1 + in.take<std::uint8_t>() % 127
                                 : 1 + in.take<std::uint8_t>() % 40;
    const std::int64_t d = large ? 1 + in.take<std::uint8_t>() % 8
                         : few   ? 1 + in.take<std::uint8_t>() % 40
                                 : 1 + in.take<std::uint8_t>() % 24;
    const T offset = in.take<T>();
    const T scale = in.take<T>();
    // Setting the low bit keeps the state nonzero; the xorshift step below would turn zero into
    // zero for ever.
    std::uint64_t state = in.take<std::uint64_t>() | 1;
    auto value = [&]() -> T {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        // The top four bits are zero about once in 16 draws, and a raw input value is then used
        // even in screened batches.
        if (!screened || (state >> 60) == 0) return in.take<T>();
        // The upper 53 bits become a fraction from 0 up to 1, shifted to be centred on zero.
        // Offset 10 and scale 4 thus give values from 8 up to about 12.
        return offset + scale * static_cast<T>(static_cast<double>(state >> 11) * 0x1p-53 - 0.5);
    };
    CenterMatrixT<T> centres(n, d);
    for (std::int64_t i = 0; i < n * d; ++i) centres.data[i] = value();
    p.cluster_centers = std::move(centres);
    p.metadata.n_clusters = static_cast<std::int32_t>(n);
    p.metadata.dtype = sizeof(T) == 8 ? "float64" : "float32";
    for (int k = in.take<std::uint8_t>() % 9; k > 0; --k) {
        ModelEntry m;
        m.provider = in.name();
        m.model_name = in.name();
        m.id = m.provider + "/" + m.model_name;
        // The list may be too short, exact or one too long: 3 centres give 0 to 4 rates. From 256
        // centres on it is always too short, as one byte stops at 255.
        for (int r = in.take<std::uint8_t>() % (n + 2); r > 0; --r) m.error_rates.push_back(in.take<float>());
        m.cost_per_1m_input_tokens = in.take<float>();
        m.cost_per_1m_output_tokens = in.take<float>();
        p.models.push_back(std::move(m));
    }
    // A signed byte, so negative limits are tried as well.
    p.metadata.routing.max_alternatives = in.take<std::int8_t>();
    p.metadata.routing.lambda_min = in.take<float>();
    p.metadata.routing.lambda_max = in.take<float>();
    const float bias = in.take<float>();
    std::vector<std::string> filter;
    for (int k = in.take<std::uint8_t>() % 4; k > 0; --k) {
        const auto pick = in.take<std::uint8_t>();
        // The emptiness test also guards the modulo. With 3 models, a pick of 7 names model 1;
        // picks from 200 up make a fresh name that may match no model.
        filter.push_back(pick < 200 && !p.models.empty() ? p.models[pick % p.models.size()].id
                                                         : in.name());
    }
    const std::size_t rows = large ? 8 + in.take<std::uint8_t>() % 24
                           : few   ? 8 + in.take<std::uint8_t>() % 60
                                   : 1 + in.take<std::uint8_t>() % 5;
    // One value in 16 makes every row one element too long, to exercise the dimension error. An
    // input that has run out reads 0 here and takes this path too.
    const std::size_t len = static_cast<std::size_t>(d) + (in.take<std::uint8_t>() % 16 == 0 ? 1 : 0);
    std::vector<T> batch(rows * len);
    for (auto& v : batch) v = value();

    const auto router = RouterWrapper::from_profile(p);
    std::vector<Outcome> singles;
    for (std::size_t r = 0; r < rows; ++r) {
        // Row r starts at r * len: with len 3, row 2 is elements 6 to 8. The copy must outlive the
        // view passed to route.
        const std::vector<T> x(batch.begin() + r * len, batch.begin() + (r + 1) * len);
        const Outcome got = capture([&](Outcome& o) {
            o = from_response(router.route(ArrayViewT<T, 1>{x.data(), {len}}, bias, filter));
        });
        require(same_outcome<T>(got, reference_route(p, x, bias, filter)),
                "route differs from the reference");
        singles.push_back(got);
    }
    std::vector<RouteResponseT<T>> responses;
    // Just the error of this outcome is used; the results go to responses.
    const Outcome whole = capture([&](Outcome&) {
        responses = router.route_batch(ArrayViewT<T, 2>{batch.data(), {rows, len}}, bias, filter);
    });
    const auto first_failure =
        std::find_if(singles.begin(), singles.end(), [](const Outcome& o) { return o.error.has_value(); });
    if (first_failure != singles.end()) {
        // If rows 2 and 5 fail, the batch must report row 2's error, whatever order it works in.
        require(whole.error == first_failure->error, "batch did not fail like its first failing row");
        return;
    }
    // The size must be checked before the loop indexes responses.
    require(!whole.error && responses.size() == rows, "batch failed where every row routes");
    for (std::size_t r = 0; r < rows; ++r) {
        require(same_outcome<T>(from_response(responses[r]), singles[r]), "batch row differs from route");
    }
}

}  // namespace

bool same_profile(const RouterProfile& a, const RouterProfile& b) {
    // Once both hold the same element type, the std::get below cannot throw.
    if (a.cluster_centers.index() != b.cluster_centers.index()) return false;
    const bool centres = std::visit(
        [&](const auto& m) {
            const auto& o = std::get<std::remove_cvref_t<decltype(m)>>(b.cluster_centers);
            // Shapes come before values: 2 x 3 and 3 x 2 have equal sizes but differ, and the
            // short circuit keeps same_values inside both arrays.
            return m.rows == o.rows && m.cols == o.cols &&
                   same_values(m.data, o.data, static_cast<std::size_t>(m.size()));
        },
        a.cluster_centers);
    if (!centres || a.models.size() != b.models.size()) return false;
    for (std::size_t i = 0; i < a.models.size(); ++i) {
        const auto &x = a.models[i], &y = b.models[i];
        // Models are matched by position, so a changed order counts as a difference.
        if (x.id != y.id || x.provider != y.provider || x.model_name != y.model_name ||
            x.error_rates.size() != y.error_rates.size() ||
            !same_values(x.error_rates.data(), y.error_rates.data(), x.error_rates.size()) ||
            !same_value(x.cost_per_1m_input_tokens, y.cost_per_1m_input_tokens) ||
            !same_value(x.cost_per_1m_output_tokens, y.cost_per_1m_output_tokens))
            return false;
    }
    const auto &m = a.metadata, &n = b.metadata;
    // Fields are listed by hand; one added to the metadata must be added here, or a round trip
    // that loses it goes unnoticed.
    return m.n_clusters == n.n_clusters && m.embedding_model == n.embedding_model &&
           m.dtype == n.dtype && same_value(m.silhouette_score, n.silhouette_score) &&
           m.allow_trust_remote_code == n.allow_trust_remote_code &&
           m.clustering.max_iter == n.clustering.max_iter &&
           m.clustering.random_state == n.clustering.random_state &&
           m.clustering.n_init == n.clustering.n_init &&
           m.clustering.algorithm == n.clustering.algorithm &&
           m.clustering.normalization_strategy == n.clustering.normalization_strategy &&
           same_value(m.routing.lambda_min, n.routing.lambda_min) &&
           same_value(m.routing.lambda_max, n.routing.lambda_max) &&
           same_value(m.routing.default_cost_preference, n.routing.default_cost_preference) &&
           m.routing.max_alternatives == n.routing.max_alternatives;
}

void check_json(std::string_view input) {
    std::optional<RouterProfile> p;
    try {
        // Just the read is inside the try, so an exception that escapes check_loaded is not taken
        // for a refusal.
        p = read_json_profile(input);
    } catch (const std::exception&) {  // refused cleanly
        return;
    }
    check_loaded(*p);
}

void check_msgpack(std::string_view input) {
    // Whatever the bytes, finding the block must stay within them (the
    // sanitizers watch that); and where it finds the one block a document
    // has, that block must be what the reader takes as the centres.
    const auto span = find_centre_block(input);
    const bool single = single_centre_block(input);
    std::optional<RouterProfile> p;
    try {
        p = read_msgpack_profile(input);
    } catch (const std::exception&) {
        return;
    }
    if (span && single) {
        // Testing body first keeps the subtraction from wrapping: size 10 and body 12 would
        // otherwise give a huge remainder.
        require(span->body <= input.size() && span->size <= input.size() - span->body,
                "a readable document's block lies past its end");
        const std::string_view body = input.substr(span->body, span->size);
        const bool same = std::visit(
            [&](const auto& m) {
                // Equal sizes make the memcmp length right for both sides, and an empty block
                // skips the call.
                return m.byte_size() == body.size() &&
                       (body.empty() || std::memcmp(m.data, body.data(), body.size()) == 0);
            },
            p->cluster_centers);
        require(same, "the block found is not the centres the reader took");
    }
    check_loaded(*p);
}

void check_route(std::string_view input) {
    Bytes in{input};
    const auto head = in.take<std::uint8_t>();
    // Every kernel this CPU can run gets its share of the inputs: the rest of
    // the first byte picks one.
    SimdLevel levels[std::size(kAllSimdLevels)];
    std::size_t count = 0;
    for (SimdLevel level : kAllSimdLevels) {
        if (simd_level_supported(level)) levels[count++] = level;
    }
    // Bit 0 of head picks the element type and the other seven pick the level: with 3 levels, head
    // 7 means double and index 3 % 3 = 0. At least one level must be supported, or the modulo
    // divides by zero.
    force_simd_level(levels[(head >> 1) % count]);
    if (head & 1) {
        check_route_typed<double>(in);
    } else {
        check_route_typed<float>(in);
    }
}

}  // namespace norvane::fuzz
