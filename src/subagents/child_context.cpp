#include "subagents/child_context.hpp"

#include <fstream>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "diagnostics/span.hpp"
#include "platform/fs.hpp"
#include "query/cancellation_token.hpp"
#include "query/session.hpp"

namespace vesko_agent {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string schema_name(std::string_view schema_text) {
    const json v = json::parse(schema_text.begin(), schema_text.end(), nullptr, false);
    if (!v.is_object()) return {};
    const auto it = v.find("name");
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

bool capabilities_allow_tool_call(const vesko::contract::Capabilities& caps, std::string_view schema_text) {
    const json v = json::parse(schema_text.begin(), schema_text.end(), nullptr, false);
    if (!v.is_object()) return false;
    const std::string name = schema_name(schema_text);
    if (!caps.allows_tool(name)) return false;
    if (!caps.network && (name == "WebSearch" || name == "web_fetch" || name.rfind("mcp__", 0) == 0)) return false;
    if (!caps.process && (name == "bash" || name == "PowerShell" || name == "SlashCommand")) return false;
    if (!caps.subagents && name == "agent") return false;
    return true;
}

bool tools_include_bash(const std::vector<std::string>& schema_texts) {
    for (const std::string& s : schema_texts) {
        if (schema_name(s) == "bash") return true;
    }
    return false;
}

bool mcp_server_selected(const std::vector<std::string>& requested, std::string_view server) {
    if (requested.empty()) return true;
    for (const std::string& r : requested) {
        if (r == server) return true;
    }
    return false;
}

vesko::trace::TraceContext derive_child_trace_context(const vesko::trace::TraceContext& parent,
                                                      const std::string& run_id) {
    vesko::trace::TraceContext child = parent;
    child.parent_run_id = parent.run_id;
    child.run_id = run_id.empty() ? vesko::random_hex(16) : run_id;
    child.span_id = vesko::random_hex(16);
    return child;
}

void propagate_parent_cancel(const std::weak_ptr<BgAgentState>& weak) {
    const auto state = weak.lock();
    if (!state || !state->finish_status(kAgentCancelled)) return;
    if (state->cancel_token) state->cancel_token->cancel("parent cancelled");
    if (auto session = state->session()) session->cancel();
    state->notify();
}

bool is_valid_agent_id(std::string_view id) {
    constexpr std::string_view prefix = "agent-";
    if (id.size() <= prefix.size() || id.substr(0, prefix.size()) != prefix || id.size() > prefix.size() + 19) {
        return false;
    }
    const std::string_view digits = id.substr(prefix.size());
    if (digits.front() == '0') return false;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

fs::path agent_transcripts_dir(const fs::path& base_dir) {
    fs::path base = base_dir;
    if (!base.empty() && !base.has_filename()) base = base.parent_path();
    if (base.parent_path().filename() == "sessions") return base_dir / "tasks" / "transcripts";
    return base_dir / ".vesko" / "agent-transcripts";
}

std::string next_agent_id(const fs::path& base_dir) {
    static std::mutex mutex;
    static std::uint64_t counter = 0;
    std::lock_guard lock(mutex);
    const fs::path dir = agent_transcripts_dir(base_dir);
    for (std::uint64_t n = counter + 1;; ++n) {
        std::error_code ec;
        const std::string id = "agent-" + std::to_string(n);
        if (!fs::exists(fs::symlink_status(dir / (id + ".json"), ec))) {
            counter = n;
            return id;
        }
    }
}

bool write_agent_transcript(const fs::path& base_dir, const std::string& agent_id, const std::string& text,
                            std::string* error) {
    auto fail = [&](std::string message) {
        if (error != nullptr) *error = std::move(message);
        return false;
    };
    if (base_dir.empty()) return fail("transcript: project_root is empty");
    if (!is_valid_agent_id(agent_id)) return fail("transcript: invalid agent_id");
    const fs::path dir = agent_transcripts_dir(base_dir);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail("transcript: mkdir failed: " + ec.message());
    auto written = vesko::fs::write_atomic((dir / (agent_id + ".json")).string(), text);
    if (!written) return fail("transcript: write failed");
    return true;
}

std::optional<std::string> read_agent_transcript(const fs::path& base_dir, const std::string& agent_id) {
    if (base_dir.empty() || !is_valid_agent_id(agent_id)) return std::nullopt;
    const fs::path path = agent_transcripts_dir(base_dir) / (agent_id + ".json");
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    if (ec || !fs::is_regular_file(st) || fs::file_size(path, ec) > 256u * 1024 * 1024) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const json v = json::parse(text, nullptr, false);
    if (!v.is_object()) return std::nullopt;
    return text;
}

}  // namespace vesko_agent
