#pragma once
#include <string>
#include <variant>
#include <vector>

#include "CenterMatrixT.hpp"
#include "ModelEntry.hpp"
#include "ProfileMetadata.hpp"

namespace norvane {

// The in-memory routing profile. A plain value: it enforces none of the
// consistency rules; readers and validate() establish them.
struct RouterProfile {
    std::variant<CenterMatrixT<float>, CenterMatrixT<double>> cluster_centers;
    std::vector<ModelEntry> models;
    ProfileMetadata metadata;

    // Both look at the alternative held, never at metadata.dtype.
    bool is_float32() const noexcept { return cluster_centers.index() == 0; }
    bool is_float64() const noexcept { return cluster_centers.index() == 1; }

    // Defined in persistence/.
    void validate() const;

    static RouterProfile from_json_string(const std::string& json_str);
    static RouterProfile from_json_file(const std::string& path);
    std::string to_json_string() const;
    void to_json_file(const std::string& path) const;

    static RouterProfile from_msgpack_bytes(const std::string& data);
    static RouterProfile from_msgpack_file(const std::string& path);
    std::string to_msgpack_bytes() const;
    void to_msgpack_file(const std::string& path) const;
};

}  // namespace norvane
