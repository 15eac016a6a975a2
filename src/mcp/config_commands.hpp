// The one-shot MCP configuration commands of the command line: add a server
// (--mcp-add with --mcp-add-cmd/--mcp-add-arg/--mcp-add-env, or --mcp-add-json
// with --mcp-add-json-spec), remove one (--mcp-remove), show one (--mcp-get as
// JSON, --mcp-get-text as text) and list them (--mcp-list as JSON,
// --mcp-list-text as text with a health probe of each server), in the scope
// named by --mcp-scope (writes default to the project scope).
//
// Values of environment variables and headers are never printed. A health
// probe starts a project-scope stdio server only for a trusted project, and
// adding one to an untrusted project says that runs will not start it until
// the project is trusted.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace vesko::mcp_client {

struct ConfigCommand {
    std::string add_json, add_json_spec;
    std::string add, add_cmd;
    std::vector<std::string> add_args, add_env;
    std::string remove, get, get_text;
    bool list = false, list_text = false;
    std::string scope;  // "user", "project", "local" or empty
    std::string root;   // --root; empty: the current directory
    bool project_trusted = false;
};

// The command record from the command line's options record (any type with
// the option fields), so the command line and this library stay apart.
template <class Options>
ConfigCommand config_command_from(const Options& a, bool project_trusted) {
    ConfigCommand c;
    c.add_json = a.mcp_add_json;
    c.add_json_spec = a.mcp_add_json_spec;
    c.add = a.mcp_add;
    c.add_cmd = a.mcp_add_cmd;
    c.add_args = a.mcp_add_args;
    c.add_env = a.mcp_add_env;
    c.remove = a.mcp_remove;
    c.get = a.mcp_get;
    c.get_text = a.mcp_get_text;
    c.list = a.mcp_list;
    c.list_text = a.mcp_list_text;
    c.scope = a.mcp_scope;
    c.root = a.root;
    c.project_trusted = project_trusted;
    return c;
}

// Runs the first command given; returns the exit code (0 ok, 1 exists / not
// found / nothing to do, 2 unusable root, failed write or unknown server).
int run_config_command(const ConfigCommand& command, std::ostream& out, std::ostream& err);

}  // namespace vesko::mcp_client
