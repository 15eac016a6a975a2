/*
 * Picks a public base URL by testing a known transport as OpenAI-compatible, then as
 * non-Anthropic; everything else falls back to Anthropic.
 */
#include "agents_bridge/default_base_url.hpp"

#include "model_access/transport.hpp"

namespace vesko::agents_bridge {

std::string default_base_url(std::string_view transport) {
    namespace mt = vesko::model_transport;
    if (!transport.empty() && mt::is_known(transport)) {
        if (mt::is_openai_compatible(transport)) return "https://api.openai.com";
        if (!mt::is_anthropic_native(transport)) return "https://unconfigured.invalid";
    }
    return "https://api.anthropic.com";
}

}  // namespace vesko::agents_bridge
