// The public endpoint of a transport, used when a model connection names no
// base URL.
#pragma once

#include <string>
#include <string_view>

namespace vesko::agents_bridge {

// "https://" + host, no path: the OpenAI API for OpenAI-compatible names, a
// host that never resolves for other non-Anthropic names, the Anthropic API
// otherwise (also for an empty or unknown name).
std::string default_base_url(std::string_view transport);

}  // namespace vesko::agents_bridge
