#pragma once
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace norvane {

// The caller's list of allowed model ids, matched exactly on the whole id.
// Built once per call; short lists are searched directly, since hashing
// every id costs more than comparing against a handful.
class ModelFilter {
public:
    explicit ModelFilter(const std::vector<std::string>& allowed) : allowed_(allowed) {
        if (allowed.size() > kLinearLimit) set_.insert(allowed.begin(), allowed.end());
    }

    bool active() const noexcept { return !allowed_.empty(); }

    bool allows(const std::string& id) const {
        if (allowed_.empty()) return true;
        if (allowed_.size() > kLinearLimit) return set_.contains(id);
        for (const auto& a : allowed_) {
            if (a == id) return true;
        }
        return false;
    }

private:
    static constexpr std::size_t kLinearLimit = 8;
    const std::vector<std::string>& allowed_;
    std::unordered_set<std::string_view> set_;
};

}  // namespace norvane
