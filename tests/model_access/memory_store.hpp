// A credential store in memory, for tests that resolve secrets.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model_access/credentials.hpp"

namespace vesko::testing {

// Holds secrets in a plain map keyed by reference, and put and remove both report success with an
// empty message.
class MemoryStore final : public credentials::Store {
public:
    // Public, so a test can seed secrets or inspect what was put without going through the
    // interface.
    std::map<std::string, std::string> secrets;
    // Returns nothing for a reference that was never put or has been removed.
    std::optional<std::string> get(std::string_view ref) override {
        auto it = secrets.find(std::string(ref));
        if (it == secrets.end()) return std::nullopt;
        return it->second;
    }
    credentials::Status put(std::string_view ref, std::string_view secret) override {
        secrets[std::string(ref)] = std::string(secret);
        return {true, ""};
    }
    credentials::Status remove(std::string_view ref) override {
        secrets.erase(std::string(ref));
        return {true, ""};
    }
    // Ignores the prefix and yields an empty list even when secrets are stored.
    credentials::Status list(const std::string&, std::vector<std::string>& out) override {
        out.clear();
        return {true, ""};
    }
};

}  // namespace vesko::testing
