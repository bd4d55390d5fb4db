/*
 * Checks that a profile's parts agree with one another and throws on the first disagreement, so
 * the order of the checks decides which message a profile with several faults gives. Metadata is
 * tested first, then the centre matrix, whose stored element type picks the template instance,
 * then the models in profile order. Later steps lean on earlier ones, above all on n_clusters
 * being positive.
 */
#include <cstdint>
#include <stdexcept>
#include <variant>

#include "RouterProfile.hpp"
#include "format_message.hpp"

namespace norvane {

namespace {

// The caller passes the dtype name that belongs to T, so a dtype that is valid in itself still
// fails here when the matrix holds the other precision.
template <class T>
void check_centers(const CenterMatrixT<T>& m, const ProfileMetadata& md, const char* dtype,
                   const char* mismatch) {
    if (md.dtype != dtype) throw std::invalid_argument(mismatch);
    // n_clusters is already known to be positive, so equality also rules out a matrix with no
    // rows.
    if (m.rows != static_cast<std::int64_t>(md.n_clusters)) {
        throw std::invalid_argument(format_message(
            "Cluster centers rows ({}) does not match n_clusters ({})", m.rows, md.n_clusters));
    }
    if (m.cols <= 0) {
        throw std::invalid_argument(format_message("feature_dim must be positive, got {}", m.cols));
    }
}

}  // namespace

void RouterProfile::validate() const {
    const auto& md = metadata;
    if (md.n_clusters <= 0) {
        throw std::invalid_argument(
            format_message("n_clusters must be positive, got {}", md.n_clusters));
    }
    if (md.dtype != "float32" && md.dtype != "float64") {
        throw std::invalid_argument(
            format_message("dtype must be 'float32' or 'float64', got '{}'", md.dtype));
    }
    // get_if<0> gives null for a valueless variant as well as for a double matrix, so that state
    // is ruled out before null is taken to mean double.
    if (cluster_centers.valueless_by_exception()) throw std::bad_variant_access();
    if (const auto* m = std::get_if<0>(&cluster_centers)) {
        check_centers(*m, md, "float32",
                      "Cluster centers are float32 but metadata.dtype is not 'float32'");
    } else {
        check_centers(std::get<1>(cluster_centers), md, "float64",
                      "Cluster centers are float64 but metadata.dtype is not 'float64'");
    }
    if (models.empty()) throw std::invalid_argument("models array cannot be empty");

    // The cast cannot wrap, because zero and negative counts were refused above.
    const auto expected = static_cast<std::uint64_t>(md.n_clusters);
    for (std::uint64_t i = 0; i < models.size(); ++i) {
        const auto& m = models[i];
        if (m.error_rates.size() != expected) {
            throw std::invalid_argument(
                format_message("Model {} error_rates size ({}) does not match n_clusters ({})", i,
                               static_cast<std::uint64_t>(m.error_rates.size()), md.n_clusters));
        }
        for (std::uint64_t j = 0; j < m.error_rates.size(); ++j) {
            const float r = m.error_rates[j];
            // Plain comparisons on purpose: NaN passes, -0.0 counts as 0.
            if (r < 0.0f || r > 1.0f) {
                throw std::invalid_argument(format_message(
                    "Model {} error_rate[{}] ({}) must be in range [0.0, 1.0]", i, j, r));
            }
        }
        // A price of 0 is accepted, and NaN passes here as it does for the error rates.
        if (m.cost_per_1m_input_tokens < 0.0f) {
            throw std::invalid_argument(
                format_message("Model {} cost_per_1m_input_tokens ({}) must be non-negative", i,
                               m.cost_per_1m_input_tokens));
        }
        if (m.cost_per_1m_output_tokens < 0.0f) {
            throw std::invalid_argument(
                format_message("Model {} cost_per_1m_output_tokens ({}) must be non-negative", i,
                               m.cost_per_1m_output_tokens));
        }
    }
}

}  // namespace norvane
