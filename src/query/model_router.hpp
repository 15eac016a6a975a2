// Sends a prompt to a fast or a strong model: short prompts without signs of
// hard reasoning go fast; long prompts and prompts with a hard-task keyword go
// strong. A pure function over plain data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vesko::router {

struct RouterConfig {
    bool enabled = false;
    std::string fast_model;    // empty: the default model
    std::string strong_model;  // empty: the default model
    std::uint64_t max_fast_prompt = 280;  // prompts this long or longer are hard
    std::uint64_t short_prompt = 0;       // not 0: prompts at most this long are easy
};

struct RouteContext {
    bool force_strong = false;
    std::int32_t level = 0;  // 8 or more: hard
};

// The model to use for `prompt`; `default_model` when routing is off or the
// chosen side has no model name.
std::string route_model(const RouterConfig& config, std::string_view prompt,
                        std::string_view default_model, const RouteContext& context);

}  // namespace vesko::router
