// The `--mcp-auth` command: the OAuth login of one configured remote server.
#include <cstdio>

#include "mcp/mcp_config.hpp"
#include "mcp/oauth.hpp"

namespace vesko::mcp_oauth {

// Returns 2 when no http or sse server has this name, 1 when the login fails and 0 once the tokens
// are stored; every message goes to stderr.
int run_mcp_auth(const std::string& server_name, const std::string& root, bool project_trusted) {
    mcp_config::LoadOptions load;
    load.project_root = root;
    load.project_trusted = project_trusted;
    LoginOptions options;
    bool found = false;
    // HTTP servers are searched before SSE servers, so when both lists hold the name the http
    // entry wins. The transport string recorded here becomes part of the credentials entry key, so
    // a later look-up must use the same type.
    for (const auto& [type, list] : {std::pair<const char*, std::vector<mcp_config::RemoteServerConfig>>{
                                         "http", mcp_config::load_http_servers(load)},
                                     {"sse", mcp_config::load_sse_servers(load)}}) {
        for (const auto& s : list) {
            if (s.name != server_name) continue;
            options.server_name = s.name;
            options.transport_type = type;
            options.url = s.url;
            options.headers = s.headers;
            found = true;
            break;
        }
        if (found) break;
    }
    if (!found) {
        std::fprintf(stderr, "vesko: --mcp-auth: no http/sse server named \"%s\" in .mcp.json / user config\n",
                     server_name.c_str());
        return 2;
    }
    std::fprintf(stderr, "[vesko] starting OAuth flow for \"%s\" (%s)\n", options.server_name.c_str(),
                 options.url.c_str());
    std::fprintf(stderr, "[vesko] a browser window will open; approve the request to continue...\n");
    // The login runs synchronously through discovery, registration, the browser and the callback
    // wait. Apart from the server fields set above, the options keep their default values.
    const LoginResult r = login(options);
    if (!r.ok) {
        std::fprintf(stderr, "vesko: OAuth flow failed: %s\n", r.error.c_str());
        return 1;
    }
    std::fprintf(stderr, "[vesko] OAuth complete \u2014 tokens saved; future runs will authenticate automatically\n");
    return 0;
}

}  // namespace vesko::mcp_oauth
