#pragma once
// Per-model adjustments applied before a deep agent is built: a replacement or
// a suffix of the system prompt, tool descriptions, tools and middleware to
// leave out, extra middleware, and the general-purpose sub-agent switch. The
// process-wide registry is keyed "provider:model" or by a provider alone and is
// filled once from a built-in table; lookups return copies.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "delve/middleware.hpp"

namespace delve {

struct ModelProfile {
    std::optional<std::string> system_prompt;
    std::optional<std::string> system_prompt_suffix;
    std::map<std::string, std::string> tool_descriptions;
    std::set<std::string> excluded_tools;
    std::set<std::string> excluded_middleware;
    MiddlewareList extra_middleware;
    std::optional<bool> include_general_purpose;

    bool sets_nothing() const;
};

// The provider entry merged with the exact entry ("provider:model"); nothing
// for an empty identifier or one with more than one colon.
std::optional<ModelProfile> get_model_profile(const std::string& model_id);
void register_model_profile(const std::string& key, ModelProfile profile);
ModelProfile merge_model_profiles(const ModelProfile& base, const ModelProfile& overlay);
void ensure_builtin_model_profiles();

}  // namespace delve
