// The User-Agent text of every outgoing HTTP request: "vesko/0.1.0 (<detail>)".
// Details in use: "webfetch" (web fetch tool), "libcurl" (one-shot requests of
// model access), "libcurl-sse" (streaming requests), "asio" (cluster HTTP
// transports). Cannot fail.
#pragma once

#include <string>
#include <string_view>

namespace vesko_agent {

std::string user_agent_string(std::string_view detail);

}  // namespace vesko_agent
