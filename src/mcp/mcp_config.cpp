#include "mcp/mcp_config.hpp"

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "diagnostics/trace.hpp"

namespace vesko::mcp_config {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::optional<json> read_json_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    json v = json::parse(in, nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

bool is_stdio_spec(const json& entry) {
    if (!entry.is_object()) return false;
    auto t = entry.find("type");
    if (t != entry.end()) return t->is_string() && t->get<std::string>() == "stdio" && entry.contains("command") &&
                                 entry["command"].is_string();
    auto c = entry.find("command");
    return c != entry.end() && c->is_string();
}

void collect(const json& table, McpScope scope, std::vector<StdioServerConfig>& out) {
    if (!table.is_object()) return;
    for (auto it = table.begin(); it != table.end(); ++it) {
        const json& e = it.value();
        if (!is_stdio_spec(e)) continue;
        StdioServerConfig c;
        c.name = it.key();
        c.command = e["command"].get<std::string>();
        if (c.command.empty()) continue;
        if (auto a = e.find("args"); a != e.end() && a->is_array()) {
            for (const auto& s : *a)
                if (s.is_string()) c.args.push_back(s.get<std::string>());
        }
        if (auto env = e.find("env"); env != e.end() && env->is_object()) {
            for (auto v = env->begin(); v != env->end(); ++v)
                if (v.value().is_string()) c.env[v.key()] = v.value().get<std::string>();
        }
        c.scope = scope;
        bool replaced = false;
        for (auto& existing : out) {
            if (existing.name == c.name) {
                existing = c;
                replaced = true;
            }
        }
        if (!replaced) out.push_back(std::move(c));
    }
}

}  // namespace

std::string user_config_path() {
    const char* dir = std::getenv("VESKO_CONFIG_DIR");
    if (!dir || !*dir) dir = std::getenv("USERPROFILE");
    if (!dir || !*dir) dir = ".";
    return (fs::path(dir) / ".vesko.json").string();
}

std::string project_key(const std::string& project_root) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(project_root, ec);
    if (ec) p = fs::absolute(project_root, ec);
    std::string s = p.generic_string();
    for (char& ch : s)
        if (ch == '\\') ch = '/';
    return s;
}

bool writable_by_others(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return true;
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return true;
    return st.st_uid != ::geteuid() && st.st_uid != 0;
}

std::vector<StdioServerConfig> load_stdio_servers(const LoadOptions& options) {
    std::vector<StdioServerConfig> out;
    const std::string config = options.config_path ? *options.config_path : user_config_path();
    std::optional<json> user = read_json_file(config);
    if (options.include_user && user && user->is_object()) {
        if (auto t = user->find("mcpServers"); t != user->end()) collect(*t, McpScope::user, out);
    }
    if (options.project_trusted && !options.project_root.empty()) {
        fs::path dir = options.project_root;
        fs::path file = dir / ".mcp.json";
        std::error_code ec;
        if (fs::exists(file, ec)) {
            if (writable_by_others(dir.string()) || writable_by_others(file.string())) {
                if (vesko::trace::enabled(3)) {
                    vesko::trace::log(3, "mcp.config",
                                      "mcp: ignoring " + file.string() + ": writable by other users");
                }
            } else if (auto doc = read_json_file(file); doc && doc->is_object()) {
                if (auto t = doc->find("mcpServers"); t != doc->end()) collect(*t, McpScope::project, out);
            }
        }
    }
    if (options.include_local && user && user->is_object() && !options.project_root.empty()) {
        auto projects = user->find("projects");
        if (projects != user->end() && projects->is_object()) {
            auto p = projects->find(project_key(options.project_root));
            if (p != projects->end() && p->is_object()) {
                if (auto t = p->find("mcpServers"); t != p->end()) collect(*t, McpScope::local, out);
            }
        }
    }
    return out;
}

}  // namespace vesko::mcp_config
