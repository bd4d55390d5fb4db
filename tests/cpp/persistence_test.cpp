/*
 * Pins how a RouterProfile is validated, written and read back as JSON and MessagePack, in memory
 * and through files. The table tests start from a good value (valid_profile, valid_doc or Doc),
 * apply an edit, run the call through outcome and compare the exception kind and message with
 * exact text. Rows that break two rules at once fix which check answers first, so reordering
 * checks in the library changes results here. Writers are held to exact bytes or text and to round
 * trips compared with same_profile. The last test covers locating the centre block inside written
 * bytes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <msgpack.hpp>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "FuzzChecks.hpp"
#include "MsgpackSkim.hpp"
#include "RouterProfile.hpp"
#include "test_support.hpp"

using namespace norvane;
using json = nlohmann::json;
using norvane::test::model;
using norvane::fuzz::same_profile;
using norvane::test::profile;

namespace {

// Runs `f` and returns "<kind>: <what()>", so one table column can name both
// the exception type and its message.
std::string outcome(const std::function<void()>& f) {
    // Handler order matters: overflow_error derives from runtime_error, so it must be caught first
    // or it would be reported under the wrong kind. The JSON library's exceptions derive straight
    // from std::exception and need their own handler. An exception of another type escapes and
    // fails the calling test.
    try {
        f();
        return "ok";
    } catch (const std::invalid_argument& e) {
        return std::string("invalid_argument: ") + e.what();
    } catch (const std::out_of_range& e) {
        return std::string("out_of_range: ") + e.what();
    } catch (const std::overflow_error& e) {
        return std::string("overflow_error: ") + e.what();
    } catch (const std::bad_alloc&) {
        // The text of bad_alloc is left to the standard library in use, so the kind alone is
        // returned and can be compared exactly.
        return "bad_alloc";
    } catch (const std::bad_cast& e) {
        return std::string("bad_cast: ") + e.what();
    } catch (const nlohmann::json::exception& e) {
        return std::string("json: ") + e.what();
    } catch (const std::runtime_error& e) {
        return std::string("runtime_error: ") + e.what();
    }
}

// Gives lower-case pairs split by single spaces, such as "83 01". The spaces keep a substring
// search aligned to whole bytes, because a pattern that starts with a full pair cannot match from
// the middle of another pair.
std::string hex(std::string_view bytes) {
    std::string out;
    char buf[4];
    // Reading as unsigned char keeps 0xff at 255; a signed char would be sign-extended to ffffffff
    // and overflow the two digits that the four-byte buffer has room for beside the space and the
    // terminator.
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02x ", c);
        out += buf;
    }
    // Without the trailing space, callers can join pieces with " " themselves. The guard is needed
    // because pop_back on an empty string is undefined.
    if (!out.empty()) out.pop_back();
    return out;
}

// The parts agree with each other: two clusters, two centre rows of three float32 values, and two
// error rates per model. Table rows rely on these shapes for their messages. The second model
// holds error rates of exactly 0 and 1 and zero costs, so the unedited row also shows that those
// limits are accepted.
RouterProfile valid_profile() {
    return profile<float>(2, 3, {0, 1, 2, 3, 4, 5},
                          {model("acme", "m1", {0.1f, 0.9f}, 1.5f, 3.25f),
                           model("beta", "m2", {0.0f, 1.0f}, 0.0f, 0.0f)});
}

// Holds the required keys and leaves out silhouette_score, clustering and routing, so loading it
// also exercises the defaults. Centres and costs are written as integers to show that the reader
// converts them to floating point.
json valid_doc() {
    return json::parse(R"({
      "metadata": {"n_clusters": 2, "embedding_model": "e", "dtype": "float32"},
      "cluster_centers": {"n_clusters": 2, "feature_dim": 2, "cluster_centers": [[0, 1], [2, 3]]},
      "models": [{"provider": "acme", "model_name": "m1", "cost_per_1m_input_tokens": 1,
                  "cost_per_1m_output_tokens": 2, "error_rates": [0.1, 0.2]}]
    })");
}

}  // namespace

// -------------------------------------------------------------- validation

TEST(Validate, ReportsTheFirstBrokenRule) {
    using Mutate = std::function<void(RouterProfile&)>;
    // Where a row breaks two rules, the expected text names the one checked first: a zero
    // n_clusters wins over a bad dtype, and a row count mismatch wins over an empty models array.
    // A new rule in validate must be placed so that these answers stay the same.
    const std::pair<Mutate, std::string> cases[] = {
        {[](RouterProfile&) {}, "ok"},
        {[](RouterProfile& p) { p.metadata.n_clusters = 0; p.metadata.dtype = "float16"; },
         "invalid_argument: n_clusters must be positive, got 0"},
        {[](RouterProfile& p) { p.metadata.dtype = "Float32"; },
         "invalid_argument: dtype must be 'float32' or 'float64', got 'Float32'"},
        {[](RouterProfile& p) { p.metadata.dtype = "float64"; },
         "invalid_argument: Cluster centers are float32 but metadata.dtype is not 'float32'"},
        {[](RouterProfile& p) {
             p.cluster_centers = test::matrix<double>(2, 3, {0, 0, 0, 0, 0, 0});
         },
         "invalid_argument: Cluster centers are float64 but metadata.dtype is not 'float64'"},
        {[](RouterProfile& p) { p.metadata.n_clusters = 4; p.models.clear(); },
         "invalid_argument: Cluster centers rows (2) does not match n_clusters (4)"},
        {[](RouterProfile& p) { std::get<0>(p.cluster_centers) = test::matrix<float>(2, 0, {}); },
         "invalid_argument: feature_dim must be positive, got 0"},
        {[](RouterProfile& p) { p.models.clear(); },
         "invalid_argument: models array cannot be empty"},
        {[](RouterProfile& p) { p.models[1].error_rates = {0.1f}; },
         "invalid_argument: Model 1 error_rates size (1) does not match n_clusters (2)"},
        {[](RouterProfile& p) {
             // Model 1 has too few error rates and model 0 a negative cost, yet model 0 is
             // reported. Models are therefore checked one after another in full, not rule by rule
             // across the array.
             p.models[1].error_rates = {0.1f};
             p.models[0].cost_per_1m_output_tokens = -2.0f;
         },
         "invalid_argument: Model 0 cost_per_1m_output_tokens (-2) must be non-negative"},
        {[](RouterProfile& p) {
             // Within one model the error rates are checked before the costs, so the 1.5 is
             // reported although the input cost is negative too.
             p.models[0].error_rates[1] = 1.5f;
             p.models[0].cost_per_1m_input_tokens = -1.0f;
         },
         "invalid_argument: Model 0 error_rate[1] (1.5) must be in range [0.0, 1.0]"},
        {[](RouterProfile& p) { p.models[1].error_rates[0] = -1e5f; },
         "invalid_argument: Model 1 error_rate[0] (-1e+05) must be in range [0.0, 1.0]"},
        {[](RouterProfile& p) { p.models[0].cost_per_1m_input_tokens = -0.5f; },
         "invalid_argument: Model 0 cost_per_1m_input_tokens (-0.5) must be non-negative"},
        {[](RouterProfile& p) {
             // NaN passes because comparisons such as x < 0 or x > 1 are false for it, and -0.0f
             // passes because it is not less than zero. Rewriting a check as the negation of an
             // in-range test would reject NaN and change this row.
             p.models[0].error_rates[0] = std::numeric_limits<float>::quiet_NaN();
             p.models[0].cost_per_1m_input_tokens = std::numeric_limits<float>::quiet_NaN();
             p.models[1].cost_per_1m_output_tokens = -0.0f;
         },
         "ok"},
    };
    for (const auto& [mutate, want] : cases) {
        RouterProfile p = valid_profile();
        mutate(p);
        // The copy proves that validate leaves the profile as it was, on success and on failure
        // alike.
        const RouterProfile before = p;
        EXPECT_EQ(outcome([&] { p.validate(); }), want);
        // The isnan alternative lets the NaN row through whatever same_profile answers for it,
        // since NaN does not compare equal to itself.
        EXPECT_TRUE(same_profile(p, before) || std::isnan(p.models[0].error_rates[0]));
    }
}

// ------------------------------------------------------------- JSON reader

TEST(JsonReader, FillsDefaultsAndBuildsIds) {
    const auto p = RouterProfile::from_json_string(valid_doc().dump());
    EXPECT_EQ(p.metadata.dtype, "float32");
    EXPECT_EQ(p.metadata.silhouette_score, 0.0f);
    EXPECT_FALSE(p.metadata.allow_trust_remote_code);
    EXPECT_EQ(p.metadata.clustering.max_iter, 300);
    EXPECT_EQ(p.metadata.routing.max_alternatives, 5);
    EXPECT_EQ(p.models.at(0).id, "acme/m1");
    // Centres are stored row by row: with two columns, index 3 is row 1, column 1, which holds 3
    // in the document.
    EXPECT_EQ(std::get<0>(p.cluster_centers).data[3], 3.0f);

    auto doc = valid_doc();
    // A section that is present but incomplete keeps the defaults for its other keys: max_iter
    // becomes 7 while n_init stays 10 and algorithm stays "lloyd".
    doc["metadata"]["clustering"] = {{"max_iter", 7}};
    // Precision follows metadata.dtype, and the dtype inside cluster_centers is ignored. The
    // unknown name "float16" loads as float32 and is kept as text, so a later validate would be
    // what rejects it.
    doc["metadata"]["dtype"] = "float16";
    doc["cluster_centers"]["dtype"] = "float64";
    // A fractional count is cut to an integer, so 2.9 becomes 2 and still matches the two rows.
    doc["cluster_centers"]["n_clusters"] = 2.9;
    // The id in the document has no effect; it is rebuilt as provider, slash, model_name.
    doc["models"][0]["id"] = "ignored";
    const auto q = RouterProfile::from_json_string(doc.dump());
    EXPECT_EQ(q.metadata.clustering.max_iter, 7);
    EXPECT_EQ(q.metadata.clustering.n_init, 10);
    EXPECT_EQ(q.metadata.clustering.algorithm, "lloyd");
    EXPECT_TRUE(q.is_float32());
    EXPECT_EQ(q.metadata.dtype, "float16");
    EXPECT_EQ(q.models.at(0).id, "acme/m1");
}

TEST(JsonReader, ReportsFaultsInTheDocumentedOrder) {
    using Edit = std::function<void(json&)>;
    // Sections are read in the order metadata, cluster_centers, models, and a double fault is
    // reported for the earlier one. Two rows turn on container shape: an object with two members
    // has size 2 but is still refused as the centre array, and a bare number in place of a row
    // counts as having one dimension.
    const std::pair<Edit, std::string> cases[] = {
        {[](json& d) { d.erase("metadata"); d.erase("models"); },
         "json: [json.exception.out_of_range.403] key 'metadata' not found"},
        {[](json& d) { d = json::array(); }, "json: [json.exception.type_error.304] cannot use at() with array"},
        {[](json& d) { d["metadata"]["silhouette_score"] = nullptr; },
         "json: [json.exception.type_error.302] type must be number, but is null"},
        {[](json& d) { d["metadata"]["clustering"] = nullptr; },
         "json: [json.exception.type_error.306] cannot use value() with null"},
        {[](json& d) { d["metadata"]["allow_trust_remote_code"] = 1; },
         "json: [json.exception.type_error.302] type must be boolean, but is number"},
        {[](json& d) { d["metadata"]["embedding_model"] = 3; },
         "json: [json.exception.type_error.302] type must be string, but is number"},
        {[](json& d) {
             // The required keys are fetched before their values are judged, so the missing array
             // is reported although n_clusters is zero.
             d["cluster_centers"]["n_clusters"] = 0;
             d["cluster_centers"].erase("cluster_centers");
         },
         "json: [json.exception.out_of_range.403] key 'cluster_centers' not found"},
        {[](json& d) { d["cluster_centers"]["n_clusters"] = 0; d["cluster_centers"]["feature_dim"] = 0; },
         "invalid_argument: n_clusters must be positive, got 0"},
        {[](json& d) { d["cluster_centers"]["feature_dim"] = -1; },
         "invalid_argument: feature_dim must be positive, got -1"},
        {[](json& d) { d["cluster_centers"]["n_clusters"] = 3; },
         "invalid_argument: cluster_centers array size (2) does not match n_clusters (3)"},
        {[](json& d) { d["cluster_centers"]["cluster_centers"] = {{"a", 1}, {"b", 2}}; },
         "invalid_argument: cluster_centers array size (2) does not match n_clusters (2)"},
        {[](json& d) { d["cluster_centers"]["cluster_centers"][1] = 7; },
         "invalid_argument: Invalid cluster center at index 1: expected 2 dimensions, got 1"},
        {[](json& d) {
             // Row 0 holds a string and row 1 is too long. The string is reported, which shows
             // that a row is converted completely before the length of the next one is looked at.
             d["cluster_centers"]["cluster_centers"][0][0] = "x";
             d["cluster_centers"]["cluster_centers"][1] = {1, 2, 3};
         },
         "json: [json.exception.type_error.302] type must be number, but is string"},
        {[](json& d) {
             // The JSON library refuses a boolean when asked for its native double but converts
             // one when asked for a float. That is why the same edit fails here and gives "ok" in
             // the float32 row that follows.
             d["metadata"]["dtype"] = "float64";
             d["cluster_centers"]["cluster_centers"][0][0] = true;
         },
         "json: [json.exception.type_error.302] type must be number, but is boolean"},
        {[](json& d) { d["cluster_centers"]["cluster_centers"][0][0] = true; }, "ok"},
        {[](json& d) { d["models"] = json::object(); },
         "json: [json.exception.type_error.302] type must be array, but is object"},
        {[](json& d) { d["models"][0]["error_rates"] = 0.5; },
         "json: [json.exception.type_error.302] type must be array, but is number"},
        {[](json& d) { d["models"][0] = 1; },
         "json: [json.exception.type_error.304] cannot use at() with number"},
        {[](json& d) { d["models"] = json::array(); d["metadata"]["n_clusters"] = 5; }, "ok"},
    };
    // Reading does not apply the cross-field rules of validate: the last row loads with no models
    // and with metadata.n_clusters at 5 against two centre rows. Callers that need those
    // guarantees must call validate after loading.
    for (const auto& [edit, want] : cases) {
        json doc = valid_doc();
        edit(doc);
        EXPECT_EQ(outcome([&] { RouterProfile::from_json_string(doc.dump()); }), want) << doc.dump();
    }
    // Comparing the first 37 characters keeps the error number and drops the position and wording
    // that follow. The input fails because comments are not accepted after the closing brace.
    EXPECT_EQ(outcome([] { RouterProfile::from_json_string("{} // c"); }).substr(0, 37),
              "json: [json.exception.parse_error.101");
    // 1e400 lies beyond the range of a double, so the parser stops before the reader can notice
    // that "metadata" is missing.
    EXPECT_EQ(outcome([] { RouterProfile::from_json_string(R"({"a": 1e400})"); }),
              "json: [json.exception.out_of_range.406] number overflow parsing '1e400'");
}

TEST(JsonReader, HugeDeclaredDimensionCostsNoHugeAllocation) {
    auto doc = valid_doc();
    doc["cluster_centers"]["n_clusters"] = 2;
    // Two rows of 2,000,000,000 floats would need 16 GB. The expected message comes from comparing
    // row 0 with the declared dimension, so that comparison has to run before storage is sized
    // from the declared numbers.
    doc["cluster_centers"]["feature_dim"] = 2000000000;
    EXPECT_EQ(outcome([&] { RouterProfile::from_json_string(doc.dump()); }),
              "invalid_argument: Invalid cluster center at index 0: expected 2000000000 "
              "dimensions, got 2");
}

// ------------------------------------------------------------- JSON writer

TEST(JsonWriter, RoundTripsBitForBitInBothPrecisions) {
    auto p = valid_profile();
    // These values are picked to break a careless writer: 0.1f and 1e-5f have no exact decimal
    // form, the model name needs quote escaping and UTF-8, and 3.4028235e38f is the largest finite
    // float.
    p.metadata.routing.lambda_min = 0.1f;
    p.metadata.silhouette_score = 1e-5f;
    p.metadata.embedding_model = "émbed \"quoted\"";
    std::get<0>(p.cluster_centers).data[2] = 3.4028235e38f;
    EXPECT_TRUE(same_profile(RouterProfile::from_json_string(p.to_json_string()), p));

    // -1e300 does not fit a float and 5e-324 is the smallest positive double, so passing through
    // single precision at some point would lose both.
    auto d = profile<double>(1, 3, {0.1, -1e300, 5e-324}, {model("a", "b", {0.5f}, 1, 1)});
    EXPECT_TRUE(same_profile(RouterProfile::from_json_string(d.to_json_string()), d));
}

TEST(JsonWriter, WritesTheDocumentedLayout) {
    auto p = profile<float>(1, 1, {2.0f}, {});
    p.metadata.routing.lambda_min = 0.1f;
    const std::string text = p.to_json_string();
    // Keys come out in alphabetical order with two-space indentation, which puts cluster_centers
    // first and the empty models array last. The 70 characters end just after the first centre
    // value, and 2.0 keeps its decimal point.
    EXPECT_EQ(text.substr(0, 70),
              "{\n  \"cluster_centers\": {\n    \"cluster_centers\": [\n      [\n        2.0\n");
    // A float is widened to double before printing, so 0.1f appears as 0.10000000149011612.
    // Narrowing that number on reading gives back the same float.
    EXPECT_NE(text.find("\"lambda_min\": 0.10000000149011612,"), std::string::npos);
    EXPECT_NE(text.find("\"models\": []\n}"), std::string::npos);
    EXPECT_EQ(text.back(), '}');

    auto bad = valid_profile();
    // A lone 0xff byte cannot occur in UTF-8, and the writer throws for it and does not substitute
    // a replacement character.
    bad.models[0].provider = "\xff";
    EXPECT_EQ(outcome([&] { (void)bad.to_json_string(); }),
              "json: [json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xFF");
    // JSON has no NaN, so the library writes null. Writing succeeds, and the loss shows when the
    // reader asks for a number; MessagePack carries the same value through.
    auto nan = valid_profile();
    nan.models[0].error_rates[0] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(outcome([&] { RouterProfile::from_json_string(nan.to_json_string()); }),
              "json: [json.exception.type_error.302] type must be number, but is null");
}

// -------------------------------------------------------- MessagePack writer

TEST(MsgpackWriter, MatchesTheWorkedExample) {
    auto p = profile<float>(1, 2, {1.0f, 2.0f}, {});
    p.metadata.silhouette_score = 0.5f;
    const std::string bytes = p.to_msgpack_bytes();
    // The block body holds raw float bytes with the low byte first, so 1.0f ends in 80 3f.
    // Ordinary MessagePack floats are written high byte first, as the silhouette score 0.5f
    // further down shows with ca 3f 00 00 00. The two orders must not be mixed up.
    const std::string want =
        "af 63 6c 75 73 74 65 72 5f 63 65 6e 74 65 72 73 84 aa 6e 5f 63 6c 75 73 74 65 72 73 01 "
        "ab 66 65 61 74 75 72 65 5f 64 69 6d 02 a5 64 74 79 70 65 a7 66 6c 6f 61 74 33 32 a4 64 "
        "61 74 61 c4 08 00 00 80 3f 00 00 00 40";
    EXPECT_NE(hex(bytes).find(want), std::string::npos) << hex(bytes);
    EXPECT_NE(hex(bytes).find("73 69 6c 68 6f 75 65 74 74 65 5f 73 63 6f 72 65 ca 3f 00 00 00"),
              std::string::npos);
    EXPECT_EQ(hex(bytes.substr(0, 1)), "83");
}

TEST(MsgpackWriter, ChoosesTheDocumentedEncodings) {
    struct Case {
        std::function<void(RouterProfile&)> edit;
        std::string must_contain;
    };
    // Builds the encoded form of a short string: one byte of 0xa0 plus the length, then the text,
    // so "max_iter" starts with a8. This form reaches 31 bytes, and a longer key would give a
    // wrong header.
    const auto key = [](std::string_view k) { return hex(std::string(1, char(0xa0 + k.size())) + std::string(k)); };
    // Integers take the shortest form that fits: -1 needs one byte, -33 needs two, 300 becomes cd
    // 01 2c. Floats stay 32-bit even when whole, so 3.0f and -0.0f are not turned into integers.
    // Block headers grow with the byte count: 6 doubles give 48 (c4 30), 200 floats give 800 (c5
    // 03 20), 65536 floats give 262144 (c6 00 04 00 00).
    const Case cases[] = {
        {[](RouterProfile& p) { p.metadata.routing.lambda_max = 3.0f; },
         key("lambda_max") + " ca 40 40 00 00"},
        {[](RouterProfile& p) { p.metadata.routing.lambda_min = -0.0f; },
         key("lambda_min") + " ca 80 00 00 00"},
        {[](RouterProfile&) {}, key("max_alternatives") + " 05"},
        {[](RouterProfile& p) { p.metadata.clustering.random_state = -1; }, key("random_state") + " ff"},
        {[](RouterProfile& p) { p.metadata.clustering.random_state = -33; }, key("random_state") + " d0 df"},
        {[](RouterProfile& p) { p.metadata.clustering.random_state = -129; }, key("random_state") + " d1 ff 7f"},
        {[](RouterProfile& p) { p.metadata.clustering.random_state = -40000; }, key("random_state") + " d2 ff ff 63 c0"},
        {[](RouterProfile& p) { p.metadata.clustering.random_state = 200; }, key("random_state") + " cc c8"},
        {[](RouterProfile&) {}, key("max_iter") + " cd 01 2c"},
        {[](RouterProfile& p) { p.metadata.n_clusters = 65536; }, key("n_clusters") + " ce 00 01 00 00"},
        {[](RouterProfile& p) { p.metadata.embedding_model = std::string(31, 'x'); }, key("embedding_model") + " bf 78"},
        {[](RouterProfile& p) { p.metadata.embedding_model = std::string(32, 'x'); }, key("embedding_model") + " d9 20 78"},
        {[](RouterProfile& p) { p.metadata.embedding_model = std::string(256, 'x'); }, key("embedding_model") + " da 01 00 78"},
        {[](RouterProfile& p) { p.models.assign(15, p.models[0]); }, key("models") + " 9f 85"},
        {[](RouterProfile& p) { p.models.assign(16, p.models[0]); }, key("models") + " dc 00 10 85"},
        {[](RouterProfile& p) { p.models[0].error_rates = {1.0f, 0.0f}; },
         key("error_rates") + " 92 ca 3f 80 00 00 ca 00 00 00 00"},
        {[](RouterProfile& p) { p.metadata.allow_trust_remote_code = true; }, key("allow_trust_remote_code") + " c3"},
        {[](RouterProfile& p) { p.cluster_centers = test::matrix<double>(2, 3, std::vector<double>(6, 0.0)); },
         key("dtype") + " " + key("float64") + " " + key("data") + " c4 30 00"},
        {[](RouterProfile& p) { p.cluster_centers = test::matrix<float>(100, 2, std::vector<float>(200, 0.0f)); },
         key("data") + " c5 03 20 00"},
        {[](RouterProfile& p) { p.cluster_centers = test::matrix<float>(128, 512, std::vector<float>(65536, 0.0f)); },
         key("data") + " c6 00 04 00 00 00"},
        {[](RouterProfile& p) { p.cluster_centers = CenterMatrixT<float>(); },
         key("feature_dim") + " 00 " + key("dtype") + " " + key("float32") + " " + key("data") + " c4 00 " + key("models")},
    };
    // The edited profiles are often inconsistent, for example 65536 clusters with two centre rows,
    // and the writer still encodes them. The dtype beside the block follows the matrix actually
    // held, because the float64 row leaves metadata.dtype at "float32".
    for (const auto& c : cases) {
        auto p = valid_profile();
        c.edit(p);
        const std::string text = hex(p.to_msgpack_bytes());
        EXPECT_NE(text.find(c.must_contain), std::string::npos) << c.must_contain;
    }
}

TEST(MsgpackWriter, RefusesBlocksBeyondBin32BeforeTouchingThem) {
    auto p = valid_profile();
    CenterMatrixT<float> huge;  // shape only: the writer must fail before reading data
    // 2^30 rows of 4 floats make 2^34 bytes, while a bin32 length stops at 2^32 - 1. The limit has
    // to be tested on a 64-bit product, since in 32 bits this size would wrap to zero.
    huge.rows = std::int64_t{1} << 30;
    huge.cols = 4;
    p.cluster_centers = std::move(huge);
    EXPECT_EQ(outcome([&] { (void)p.to_msgpack_bytes(); }),
              "overflow_error: Cluster centers data exceeds MessagePack bin32 limit");
    std::get<0>(p.cluster_centers).rows = 0;  // nothing to release
}

// -------------------------------------------------------- MessagePack reader

namespace {

using Packer = msgpack::packer<msgpack::sbuffer>;

// msgpack-c packs an integral double as an integer; the tests need a real
// float 64 on the wire.
void pack_float64(Packer& pk, double v) {
    // Copying the bits with memcpy reads the double as an integer without breaking the aliasing
    // rules.
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    char buf[9] = {static_cast<char>(0xcb)};
    // MessagePack wants the high byte first, and shifting gives that on every host: i = 0 takes
    // the top byte with a shift of 56. For 300.0 the bytes are cb 40 72 c0 and then five zeros.
    for (int i = 0; i < 8; ++i) buf[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
    pk.pack_bin_body(buf, 9);  // appends raw bytes
}

// A document packed by hand, key by key, so a test can reorder, drop or
// mistype any entry.
struct Doc {
    // Each of the three callbacks must write exactly one complete value, because bytes() has just
    // written its key. The number given to pack_map has to equal the pairs that follow, or the
    // reader would take later entries as part of this map.
    std::function<void(Packer&)> metadata = [](Packer& pk) {
        pk.pack_map(2);
        pk.pack("n_clusters");
        pk.pack(2);
        pk.pack("embedding_model");
        pk.pack("e");
    };
    // Two clusters of one dimension need 2 * 1 * 4 = 8 bytes. No dtype is given here, since the
    // reader takes the precision from the metadata.
    std::function<void(Packer&)> centers = [](Packer& pk) {
        pk.pack_map(3);
        pk.pack("n_clusters");
        pk.pack(2);
        pk.pack("feature_dim");
        pk.pack(1);
        pk.pack("data");
        const float v[2] = {1.0f, 2.0f};
        pk.pack_bin(8);
        pk.pack_bin_body(reinterpret_cast<const char*>(v), 8);
    };
    std::function<void(Packer&)> models = [](Packer& pk) {
        pk.pack_array(1);
        pk.pack_map(5);
        pk.pack("provider");
        pk.pack("acme");
        pk.pack("model_name");
        pk.pack("m1");
        pk.pack("cost_per_1m_input_tokens");
        // This cost is packed as an integer and the next as a floating-point number, so the
        // default document covers both forms for a float field.
        pk.pack(1);
        pk.pack("cost_per_1m_output_tokens");
        pk.pack(2.5);
        pk.pack("error_rates");
        pk.pack(std::vector<float>{0.1f, 0.2f});
    };

    std::string bytes(bool with_models = true) const {
        msgpack::sbuffer buf;
        Packer pk(buf);
        // The header count must follow with_models, otherwise the document would be cut short
        // instead of lacking a key, and a different error would result.
        pk.pack_map(with_models ? 3 : 2);
        pk.pack("metadata");
        metadata(pk);
        pk.pack("cluster_centers");
        centers(pk);
        if (with_models) {
            pk.pack("models");
            models(pk);
        }
        // The length is passed explicitly because the packed bytes contain zeros, which would end
        // a C string early.
        return {buf.data(), buf.size()};
    }
};

std::function<void(Packer&)> centers_of(std::int64_t n, std::int64_t d, std::size_t bytes,
                                        bool with_data = true) {
    // Captures by value because the callback is stored in a Doc and runs after this function has
    // returned. The byte count is independent of n and d on purpose, so a test can make the block
    // and its declared shape disagree.
    return [=](Packer& pk) {
        pk.pack_map(with_data ? 3 : 2);
        pk.pack("n_clusters");
        pk.pack(n);
        pk.pack("feature_dim");
        pk.pack(d);
        if (with_data) {
            pk.pack("data");
            const std::string block(bytes, '\0');
            pk.pack_bin(static_cast<std::uint32_t>(bytes));
            pk.pack_bin_body(block.data(), static_cast<std::uint32_t>(bytes));
        }
    };
}

}  // namespace

TEST(MsgpackReader, LoadsDefaultsAndIgnoresTrailingBytes) {
    // Reading stops at the end of the first complete value, so what follows it is neither an error
    // nor part of the profile.
    const auto p = RouterProfile::from_msgpack_bytes(Doc{}.bytes() + "trailing");
    EXPECT_EQ(p.metadata.dtype, "float32");
    EXPECT_EQ(p.metadata.clustering.algorithm, "lloyd");
    EXPECT_EQ(p.metadata.routing.lambda_max, 2.0f);
    EXPECT_EQ(p.models.at(0).id, "acme/m1");
    EXPECT_EQ(p.models[0].cost_per_1m_input_tokens, 1.0f);
    EXPECT_EQ(p.models[0].cost_per_1m_output_tokens, 2.5f);
    EXPECT_EQ(std::get<0>(p.cluster_centers).data[1], 2.0f);
}

TEST(MsgpackReader, ReportsFaultsInTheDocumentedOrder) {
    using Edit = std::function<void(Doc&)>;
    const auto meta = [](std::function<void(Packer&)> extra, int n_extra) {
        // Copies extra into the returned callback, which outlives this call. n_extra must equal
        // the number of key and value pairs that extra writes.
        return [=](Packer& pk) {
            pk.pack_map(2 + n_extra);
            pk.pack("n_clusters");
            pk.pack(2);
            pk.pack("embedding_model");
            pk.pack("e");
            extra(pk);
        };
    };
    // Integers are accepted for float fields, but a floating-point 300.0 is refused for an integer
    // one. 2147483648 does not fit 32 bits and is a bad cast, while -2147483648 fits and reaches
    // the sign check. With shape 0 by 0 and no data key, the missing key is reported, so keys are
    // fetched before values are judged.
    const std::pair<Edit, std::string> cases[] = {
        {[](Doc&) {}, "ok"},
        {[&](Doc& d) { d.metadata = meta([](Packer& pk) { pk.pack("silhouette_score"); pk.pack(1); }, 1); }, "ok"},
        {[&](Doc& d) { d.metadata = meta([](Packer& pk) { pk.pack("clustering"); pk.pack_map(1); pk.pack("max_iter"); pack_float64(pk, 300.0); }, 1); },
         "bad_cast: bad cast"},
        {[&](Doc& d) { d.metadata = meta([](Packer& pk) { pk.pack(7); pk.pack(1); }, 1); }, "bad_cast: bad cast"},
        {[](Doc& d) { d.metadata = [](Packer& pk) { pk.pack_map(2); pk.pack("n_clusters"); pk.pack(2147483648LL); pk.pack("embedding_model"); pk.pack("e"); }; },
         "bad_cast: bad cast"},
        {[](Doc& d) { d.metadata = [](Packer& pk) { pk.pack_map(1); pk.pack("n_clusters"); pk.pack(2); }; },
         "out_of_range: invalid map<K, T> key"},
        {[](Doc& d) { d.centers = centers_of(0, 0, 0); }, "invalid_argument: n_clusters must be positive, got 0"},
        {[](Doc& d) { d.centers = centers_of(-2147483648LL, 1, 0); },
         "invalid_argument: n_clusters must be positive, got -2147483648"},
        {[](Doc& d) { d.centers = centers_of(0, 0, 0, false); }, "out_of_range: invalid map<K, T> key"},
        {[](Doc& d) { d.centers = centers_of(2, 0, 0); }, "invalid_argument: feature_dim must be positive, got 0"},
        {[](Doc& d) { d.centers = centers_of(2, 3, 23); },
         "invalid_argument: cluster_centers data size mismatch: expected 24 bytes (float32), got 23"},
        {[&](Doc& d) {
             // Six values now need 48 bytes instead of 24, which shows that metadata.dtype sets
             // the element width although the centres map carries no dtype.
             d.metadata = meta([](Packer& pk) { pk.pack("dtype"); pk.pack("float64"); }, 1);
             d.centers = centers_of(2, 3, 24);
         },
         "invalid_argument: cluster_centers data size mismatch: expected 48 bytes (float64), got 24"},
        {[&](Doc& d) {
             // The name is compared with its case: "FLOAT64" is not taken as float64, so six
             // values are read as 4-byte floats and 24 bytes fit.
             d.metadata = meta([](Packer& pk) { pk.pack("dtype"); pk.pack("FLOAT64"); }, 1);
             d.centers = centers_of(2, 3, 24);
         },
         "ok"},
        {[](Doc& d) { d.models = [](Packer& pk) { pk.pack_array(1); pk.pack_map(0); }; },
         "out_of_range: invalid map<K, T> key"},
        {[](Doc& d) { d.models = [](Packer& pk) { pk.pack_array(1); pk.pack(3); }; }, "bad_cast: bad cast"},
    };
    for (const auto& [edit, want] : cases) {
        Doc doc;
        edit(doc);
        EXPECT_EQ(outcome([&] { RouterProfile::from_msgpack_bytes(doc.bytes()); }), want);
    }
    Doc no_models;
    // Two faults again: the block is one byte short and models is absent. The block is reported,
    // so the centres are checked before models is looked up; the next expectation leaves the
    // missing key as the sole fault.
    no_models.centers = centers_of(2, 3, 23);
    EXPECT_EQ(outcome([&] { RouterProfile::from_msgpack_bytes(no_models.bytes(false)); }),
              "invalid_argument: cluster_centers data size mismatch: expected 24 bytes (float32), got 23");
    EXPECT_EQ(outcome([&] { RouterProfile::from_msgpack_bytes(Doc{}.bytes(false)); }),
              "out_of_range: invalid map<K, T> key");
}

TEST(MsgpackReader, MalformedAndHostileBuffers) {
    // The outcomes separate three stages: input that ends too early, a byte that cannot start a
    // value, and a well-formed value of the wrong type. "\x91\x01" belongs to the last kind, being
    // a complete array where a map is expected.
    const std::pair<std::string, std::string> cases[] = {
        {"", "runtime_error: insufficient bytes"},
        {"\xc1", "runtime_error: parse error"},
        {"\x93\x01", "runtime_error: insufficient bytes"},
        {"\x91\x01", "bad_cast: bad cast"},
        // headers announcing 2^31 - 1 elements or bytes, then nothing
        {std::string("\xdd\x7f\xff\xff\xff", 5), "runtime_error: insufficient bytes"},
        {std::string("\xdf\x7f\xff\xff\xff", 5), "runtime_error: insufficient bytes"},
        {std::string("\xdb\x7f\xff\xff\xff", 5), "runtime_error: insufficient bytes"},
        {std::string("\xc6\x7f\xff\xff\xff", 5), "runtime_error: insufficient bytes"},
    };
    for (const auto& [bytes, want] : cases) {
        // Named in the capture: clang before 16 cannot capture a structured binding.
        EXPECT_EQ(outcome([&, &bytes = bytes] { RouterProfile::from_msgpack_bytes(bytes); }), want) << hex(bytes);
    }
}

TEST(MsgpackReader, WrappedBlockLengthFailsWithBadAlloc) {
    // 8 * n * d wraps modulo 2^64 to 8 * 4 bytes: the length check passes and
    // only the allocation can refuse it.
    const std::int64_t n = 1824726041, d = 1263665316;  // n * d = 2^61 + 4
    // Checks the arithmetic at compile time. Both factors fit a signed 32-bit integer and so pass
    // the range checks, and 8 * (2^61 + 4) is 2^64 + 32, which leaves 32. Changing one factor
    // alone stops the build.
    static_assert(static_cast<unsigned __int128>(n) * d == (static_cast<unsigned __int128>(1) << 61) + 4);
    Doc doc;
    doc.metadata = [](Packer& pk) {
        pk.pack_map(3);
        pk.pack("n_clusters");
        // The metadata count differs from the one in the centres map, and reading does not compare
        // them, so the test still gets as far as the block.
        pk.pack(1);
        pk.pack("embedding_model");
        pk.pack("e");
        pk.pack("dtype");
        pk.pack("float64");
    };
    // The 32 bytes supplied equal the wrapped length, and the dtype must be "float64" because the
    // wrap depends on 8-byte elements.
    doc.centers = centers_of(n, d, 32);
    EXPECT_EQ(outcome([&] { RouterProfile::from_msgpack_bytes(doc.bytes()); }), "bad_alloc");
}

TEST(MsgpackRoundTrip, IsBitExactInBothPrecisions) {
    auto f = valid_profile();
    f.metadata.routing.lambda_min = 0.1f;
    f.metadata.clustering.random_state = -7;
    // NaN is checked by itself through isnan. It is replaced by 0.25f further down so that
    // same_profile can compare the rest of the profile, including the negative zero.
    f.models[0].error_rates[0] = std::numeric_limits<float>::quiet_NaN();
    f.models[1].cost_per_1m_input_tokens = -0.0f;
    const auto back = RouterProfile::from_msgpack_bytes(f.to_msgpack_bytes());
    EXPECT_TRUE(std::isnan(back.models[0].error_rates[0]));
    auto g = profile<double>(2, 2, {0.1, -2.5, 1e-310, 7}, {model("a", "b", {0.5f, 1}, 1, 1)});
    EXPECT_TRUE(same_profile(RouterProfile::from_msgpack_bytes(g.to_msgpack_bytes()), g));
    // Writing the same profile twice must give identical bytes, so output can be compared or
    // hashed.
    EXPECT_EQ(g.to_msgpack_bytes(), g.to_msgpack_bytes());
    f.models[0].error_rates[0] = 0.25f;
    EXPECT_TRUE(same_profile(RouterProfile::from_msgpack_bytes(f.to_msgpack_bytes()), f));
    // The id is not stored in the written bytes. A value set by hand is lost on reading, and the
    // id is rebuilt from provider and model_name.
    f.models[0].id = "not/derived";
    EXPECT_EQ(RouterProfile::from_msgpack_bytes(f.to_msgpack_bytes()).models[0].id, "acme/m1");
}

// ------------------------------------------------------------------- files

TEST(ProfileFiles, WriteReadAndReportFailuresWithThePath) {
    const auto dir = std::filesystem::temp_directory_path() / "norvane_persistence_test";
    std::filesystem::create_directories(dir);
    const std::string json_path = (dir / "p.json").string();
    const std::string mp_path = (dir / "p.msgpack").string();
    const auto p = valid_profile();
    p.to_json_file(json_path);
    p.to_msgpack_file(mp_path);
    EXPECT_TRUE(same_profile(RouterProfile::from_json_file(json_path), p));
    EXPECT_TRUE(same_profile(RouterProfile::from_msgpack_file(mp_path), p));
    // Opened in binary mode so that no newline translation hides a difference between the file and
    // the in-memory bytes.
    std::ifstream in(mp_path, std::ios::binary);
    const std::string on_disk((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(on_disk, p.to_msgpack_bytes());

    const std::string missing = (dir / "missing.json").string();
    EXPECT_EQ(outcome([&] { RouterProfile::from_json_file(missing); }),
              "runtime_error: Failed to open profile file: " + missing);
    EXPECT_EQ(outcome([&] { RouterProfile::from_msgpack_file(missing); }),
              "runtime_error: Failed to open binary profile file: " + missing);
    // On POSIX systems a directory can be opened for reading and fails later, at the first read.
    // It must still give the same message as a file that cannot be opened.
    EXPECT_EQ(outcome([&] { RouterProfile::from_json_file(dir.string()); }),
              "runtime_error: Failed to open profile file: " + dir.string());
    // The parent "no" does not exist, and the writers do not create it.
    const std::string no_dir = (dir / "no" / "such.json").string();
    EXPECT_EQ(outcome([&] { p.to_json_file(no_dir); }),
              "runtime_error: Failed to open profile file for writing: " + no_dir);
    EXPECT_EQ(outcome([&] { p.to_msgpack_file(no_dir); }),
              "runtime_error: Failed to open binary profile file for writing: " + no_dir);
    // On Linux /dev/full opens normally and then refuses writes for lack of space. Small output
    // may sit in the stream's buffer, so the writers have to check the stream after flushing or
    // closing to notice the failure. Systems without the device skip this part.
    if (std::filesystem::exists("/dev/full")) {
        EXPECT_EQ(outcome([&] { p.to_msgpack_file("/dev/full"); }),
                  "runtime_error: Failed to write binary profile file: /dev/full");
        EXPECT_EQ(outcome([&] { p.to_json_file("/dev/full"); }),
                  "runtime_error: Failed to write profile file: /dev/full");
    }
    const std::string empty = (dir / "empty.json").string();
    // An empty file opens without trouble, so the error comes from the parser and does not carry
    // the path.
    std::ofstream(empty).close();
    EXPECT_EQ(outcome([&] { RouterProfile::from_json_file(empty); }).substr(0, 37),
              "json: [json.exception.parse_error.101");
    std::filesystem::remove_all(dir);
}

// The block finder reads untrusted bytes: a written profile's block is found
// where it is, with its shape, and cut-off, misshapen or hostile documents
// give nothing rather than a wrong place or a read past the end.
TEST(MsgpackSkim, FindsTheWrittenBlockAndNothingInBrokenDocuments) {
    const auto p = profile<float>(3, 2, {1, 2, 3, 4, 5, 6}, {model("p", "m", {0.1f, 0.2f, 0.3f}, 1, 2)});
    const std::string bytes = p.to_msgpack_bytes();
    const auto span = find_centre_block(bytes);
    // An assertion is used here because the lines below dereference span; a plain expectation
    // would go on with an empty optional.
    ASSERT_TRUE(span.has_value());
    // 3 rows of 2 floats make 24 bytes. The body field is an offset from the start of the document
    // to the first value, as the memcmp shows.
    EXPECT_EQ(span->size, 24u);
    EXPECT_EQ(std::memcmp(bytes.data() + span->body, std::get<CenterMatrixT<float>>(p.cluster_centers).data, 24), 0);
    EXPECT_EQ(span->n_clusters, 3);
    EXPECT_EQ(span->feature_dim, 2);
    EXPECT_TRUE(single_centre_block(bytes));

    const std::string nested(100000, '\x91');  // arrays inside arrays, far deeper than any profile
    const std::string broken[] = {
        bytes.substr(0, span->header),       // stops before the block's header
        bytes.substr(0, bytes.size() - 1),   // whole but for its last byte
        "\x81\xa1x" + nested,                // a value nested beyond the depth allowed
        "\x81\xa1x\xdb\xff\xff\xff\xff",     // a string longer than the bytes
        std::string("\xc1", 1),              // a byte MessagePack never uses
        "",
    };
    // single_centre_block must refuse each of these. find_centre_block may still answer for the
    // document that lacks just its last byte, because the block itself lies earlier, so its result
    // is held only to a header offset within the input.
    for (const auto& b : broken) {
        EXPECT_FALSE(single_centre_block(b)) << b.size();
        const auto found = find_centre_block(b);
        if (found) {
            EXPECT_LE(found->header, b.size());
        }
    }
    EXPECT_FALSE(find_centre_block(bytes.substr(0, span->header)).has_value());
    // The body may therefore lie beyond the bytes supplied. A caller working from a prefix must
    // compare body + size with the length it has before reading the values.
    EXPECT_TRUE(find_centre_block(bytes.substr(0, span->body)).has_value());  // the header alone will do
}
