// The verdict of one permission evaluation. "Allow read-only" is an allow
// with `via_classifier` set; "allow with warning" is an allow with a warning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesko::perm {

enum class Verdict : std::int32_t { allow = 0, ask = 1, deny = 2 };

struct Decision {
    Verdict verdict = Verdict::ask;
    std::string reason;                  // why
    std::string rule;                    // text of the deciding rule; empty when none decided
    std::optional<std::string> warning;  // shown with the question (or the allow under everything)
    // Environment the command must run with; only for an allow by the
    // read-only classifier.
    std::vector<std::pair<std::string, std::string>> env;
    bool via_classifier = false;  // the allow came from the read-only classifier
};

}  // namespace vesko::perm
