/*
 * Answers a web search by running a separate model session whose only tool is the server's web
 * search, then returning the text it collects. The handler validates the query and the optional
 * domain lists, then builds the tool declaration. It opens the session with the dispatcher's key,
 * address and model and polls events until the session stops running. An engine error or an empty
 * answer becomes a tool error.
 */
#include "tools/web_search.hpp"

#include <nlohmann/json.hpp>

#include "agent/tool_dispatcher.hpp"
#include "base/text.hpp"
#include "platform/tool_dispatch.hpp"
#include "query/session.hpp"

namespace vesko_agent {
namespace {

using json = nlohmann::json;
using vesko::query::Session;

// Each poll waits at most half a second, so an idle session's state is rechecked at least that
// often.
constexpr std::uint32_t kEventWaitMs = 500;
// Caps the searches the declared tool allows in one session.
constexpr int kMaxUses = 8;
constexpr int kMaxTurns = 4;

// A domain list counts only when it is a non-empty array.
const json* domain_list(const json& input, const char* key) {
    const auto it = input.find(key);
    // A missing key, a non-array value and an empty array all count as no list, so an empty list
    // never conflicts with the other one.
    if (it == input.end() || !it->is_array() || it->empty()) return nullptr;
    return &*it;
}

}  // namespace

std::string web_search_tool_declaration(const json& allowed, const json& blocked) {
    json tool = json::object();
    tool["type"] = "web_search_20250305";
    tool["name"] = "web_search";
    tool["max_uses"] = kMaxUses;
    // Empty or non-array lists are left out of the declaration; the null json() the handler passes
    // for an absent list lands here.
    if (allowed.is_array() && !allowed.empty()) tool["allowed_domains"] = allowed;
    if (blocked.is_array() && !blocked.empty()) tool["blocked_domains"] = blocked;
    return vesko::text::safe_json_dump(tool);
}

vesko::query::ToolResult handle_web_search(ToolDispatcher& d, std::string_view input_text) {
    // Text that cannot be parsed becomes an empty object, so it reaches the missing-query error
    // instead of throwing.
    json input = json::parse(input_text.begin(), input_text.end(), nullptr, false);
    if (!input.is_object()) input = json::object();
    const auto query_it = input.find("query");
    if (query_it == input.end() || !query_it->is_string()) return tool_error("WebSearch: missing or non-string `query`");
    const std::string query = query_it->get<std::string>();
    // Length is measured in bytes, so a single ASCII letter fails.
    if (query.size() < 2) return tool_error("WebSearch: `query` must be at least 2 characters");
    const json* allowed = domain_list(input, "allowed_domains");
    const json* blocked = domain_list(input, "blocked_domains");
    // Only two non-empty lists are refused; an empty list alongside a full one passes.
    if (allowed && blocked) return tool_error("WebSearch: cannot specify both allowed_domains and blocked_domains");

    Session::Options options;
    options.prompt = "Perform a web search for the query: " + query;
    options.system_prompt =
        "You are an assistant for performing a web search tool use. Use the web_search tool to answer, then "
        "summarize the findings and cite sources as markdown links.";
    options.tool_schemas = {web_search_tool_declaration(allowed ? *allowed : json(), blocked ? *blocked : json())};
    options.max_turns = kMaxTurns;
    options.api_key = d.agent_api_key;
    options.base_url = d.agent_base_url;
    options.model = d.agent_model;
    std::unique_ptr<Session> session = Session::open(options);
    if (!session) return tool_error("WebSearch: failed to open search session");

    std::string answer;
    std::string error;
    bool failed = false;
    auto handle = [&](const Session::Event& e) {
        // Every event goes to the text accumulator; an engine error also records its message, and
        // the last error is the one kept.
        vesko::query::apply_text_event(answer, e);
        if (e.kind == Session::Event::kEngineError) {
            error = e.text;
            failed = true;
        }
    };
    for (;;) {
        // After an event, the loop polls again at once; only an empty poll leads to the state
        // check.
        if (std::optional<Session::Event> e = session->next_event(kEventWaitMs)) {
            handle(*e);
            continue;
        }
        // A session that is still running but has no events yet keeps being polled.
        if (session->state() == Session::State::running) continue;
        // Ended: drain what is left without waiting.
        while (std::optional<Session::Event> e = session->next_event(0)) handle(*e);
        break;
    }
    session->stop();
    // An engine error takes precedence over any partial answer.
    if (failed) return tool_error("WebSearch: search engine error: " + error);
    if (answer.empty()) return tool_error("WebSearch: no results");
    return tool_ok("Web search results for query: \"" + query + "\"\n\n" + answer +
                   "\n\nREMINDER: cite the sources above using markdown links.");
}

}  // namespace vesko_agent
