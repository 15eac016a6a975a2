#include "model_access/credential_env.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "os/environment.hpp"

namespace vesko::credentials {
namespace {

// Keep in step with the readers: the provider selection (Anthropic, OpenAI,
// local servers), Bedrock's AWS keys, Vertex's service account, the agent
// and worker tokens of the command line, the OTLP exporter's bearer and the
// retrieval embedder's key.
constexpr std::array<std::string_view, 12> kFixed = {
    "ANTHROPIC_API_KEY",
    "OPENAI_API_KEY",
    "LOCAL_LLM_API_KEY",
    "AWS_ACCESS_KEY_ID",
    "AWS_SECRET_ACCESS_KEY",
    "AWS_SESSION_TOKEN",
    "GOOGLE_APPLICATION_CREDENTIALS",
    "GOOGLE_APPLICATION_CREDENTIALS_JSON",
    "VESKO_AGENT_API_KEY",
    "VESKO_WORKER_TOKEN",
    "VESKO_OTLP_BEARER",
    "VESKO_EMBED_API_KEY",
};

struct Noted {
    std::mutex mutex;
    std::vector<std::string> names;
};

Noted& noted() {
    static Noted n;
    return n;
}

}  // namespace

std::vector<std::string> credential_variables() {
    std::vector<std::string> out(kFixed.begin(), kFixed.end());
    Noted& n = noted();
    std::lock_guard<std::mutex> lock(n.mutex);
    for (const std::string& name : n.names)
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    return out;
}

void note_credential_variable(std::string_view name) {
    if (name.empty()) return;
    Noted& n = noted();
    std::lock_guard<std::mutex> lock(n.mutex);
    if (std::find(n.names.begin(), n.names.end(), name) == n.names.end()) n.names.emplace_back(name);
    os::hide_initial_environment_values({std::string(name)});
}

}  // namespace vesko::credentials
