#include "mcp/mcp_tools.hpp"

#include <nlohmann/json.hpp>

#include "agent/tool_dispatcher.hpp"
#include "base/text.hpp"
#include "mcp/stdio_client.hpp"
#include "mcp/tool_names.hpp"
#include "platform/tool_dispatch.hpp"

namespace vesko::mcp_client {

void McpTools::connect_all(const std::vector<vesko::mcp_config::StdioServerConfig>& servers,
                           std::uint32_t request_timeout_ms) {
    for (const auto& s : servers) {
        StdioOptions o;
        o.name = s.name;
        o.command = s.command;
        o.args = s.args;
        o.env = s.env;
        o.request_timeout_ms = request_timeout_ms;
        auto c = connect_stdio(o);
        if (!c) {
            errors_.push_back(s.name + ": " + c.error());
            continue;
        }
        std::shared_ptr<Client> client(std::move(*c));
        for (const auto& t : client->tools()) {
            routes_->push_back(Route{tool_name(s.name, t.name), t.name, client});
        }
        clients_.push_back(std::move(client));
    }
}

void McpTools::install(vesko_agent::ToolDispatcher& dispatcher, std::int32_t call_timeout_ms) {
    dispatcher.mcp_tool_schemas.clear();
    for (const auto& r : *routes_) {
        const ToolInfo* info = nullptr;
        for (const auto& t : r.client->tools())
            if (t.name == r.tool) info = &t;
        nlohmann::json schema = nlohmann::json::parse(info ? info->input_schema : "{}", nullptr, false);
        if (schema.is_discarded() || !schema.is_object()) schema = {{"type", "object"}, {"properties", nlohmann::json::object()}};
        nlohmann::json entry = {{"name", r.full_name},
                                {"description", info ? info->description : std::string()},
                                {"input_schema", schema}};
        dispatcher.mcp_tool_schemas.push_back(vesko::text::safe_json_dump(entry));
    }
    std::shared_ptr<std::vector<Route>> routes = routes_;
    dispatcher.call_mcp_tool = [routes, call_timeout_ms](std::string_view name,
                                                         std::string_view input) -> std::optional<vesko::query::ToolResult> {
        for (const auto& r : *routes) {
            if (r.full_name != name) continue;
            auto raw = r.client->call_tool_raw(r.tool, input, call_timeout_ms);
            if (!raw) return vesko_agent::tool_error(raw.error());
            std::string text = tool_result_text(*raw);
            if (tool_result_is_error(*raw)) return vesko_agent::tool_error(text);
            return vesko_agent::tool_ok(text);
        }
        return vesko_agent::tool_error("mcp: unknown tool " + std::string(name));
    };
}

void McpTools::close_all() {
    for (auto& c : clients_) c->close();
}

}  // namespace vesko::mcp_client
