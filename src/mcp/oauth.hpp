// OAuth 2.0 for remote MCP servers: the private credentials file and the
// bearer look-up with renewal, the interactive login (discovery, dynamic
// client registration, PKCE S256, the browser and the code exchange) and the
// one-shot loopback server the browser is sent back to.
//
// Everything is synchronous on the caller's thread. Tokens are never logged;
// trace records use the area "mcp.oauth".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "os/native.hpp"

namespace vesko::mcp_oauth {

using Headers = std::unordered_map<std::string, std::string>;

// ---- credentials and bearer --------------------------------------------------

// One stored entry of ".credentials.json" ("mcpOAuth" → key → entry).
struct OAuthEntry {
    std::string access_token;
    std::string refresh_token;
    std::uint64_t expires_at = 0;  // ms since the Unix epoch; 0 = no known expiry
    std::string client_id;
    std::string client_secret;
    std::string authorization_server_url;
    std::string server_url;
};

struct TokenSet {
    std::string access_token;
    std::string refresh_token;
    std::uint64_t expires_at = 0;
};

struct TokenResult {
    std::optional<TokenSet> tokens;
    std::string error;
};

// The outcome of writing the credentials file.
struct SaveResult {
    bool ok = false;
    std::string error;
};

// ".credentials.json" in VESKO_CONFIG_DIR, else in USERPROFILE/.vesko, else
// in ".vesko" under the working directory.
std::filesystem::path credentials_path();

// The configured headers as a compact JSON object text, names in ascending
// order (so the key does not depend on the map's iteration order).
std::string headers_to_json(const Headers& headers);
// "<server name>|" + the first 16 hex digits of SHA-256 over the compact
// {"type","url","headers"} fingerprint.
std::string entry_key(std::string_view server_name, std::string_view transport_type, std::string_view url,
                      std::string_view header_text);

std::optional<OAuthEntry> load_entry(const std::filesystem::path& path, const std::string& key);
// Merges the members of `entry` (a JSON object, member order kept) into the
// stored entry and rewrites the file atomically, owner-only. A file that
// exists but does not hold a JSON object is never overwritten: its other
// servers' tokens would be lost.
SaveResult save_entry(const std::filesystem::path& path, const std::string& key, const nlohmann::ordered_json& entry);
SaveResult save_refreshed_tokens(const std::filesystem::path& path, const std::string& key, const TokenSet& tokens);

// "Bearer <token>" for a configured remote server, renewing a token that has
// less than five minutes left; no value when there is none to send.
std::optional<std::string> bearer_token(std::string_view server_name, std::string_view transport_type,
                                        std::string_view url, const Headers& headers,
                                        const std::filesystem::path& credentials = {});
TokenResult refresh_stored_tokens(const std::filesystem::path& path, const std::string& key,
                                  std::string_view server_url);
std::string discover_token_endpoint(std::string_view base_url);
TokenResult refresh_grant(std::string_view token_endpoint, std::string_view refresh_token,
                          std::string_view client_id, std::string_view client_secret, std::string_view resource);

// One form POST to a token endpoint (the refresh and the code exchange).
// Redirects are never followed (libcurl would re-send the form, secrets
// included, to the redirect target) and a plain-http endpoint off this
// machine is refused. A response without "refresh_token" keeps
// `sent_refresh_token`.
TokenResult post_token_form(std::string_view token_endpoint, const std::string& form,
                            std::string_view sent_refresh_token);

std::optional<nlohmann::json> fetch_json(const std::string& url);
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);
std::string percent_encode(std::string_view text);
std::string url_origin(std::string_view url);
std::string url_path(std::string_view url);
// Restricts an existing credentials file to its owner; warns once when it cannot.
void ensure_private(const std::filesystem::path& path);

// True for URLs a secret may be sent to or a browser may be pointed at:
// https, or http to a loopback host.
bool secure_or_loopback_url(std::string_view url);

// ---- loopback callback server -----------------------------------------------

// A listening socket on 127.0.0.1 with a port the system chose; port 0 when
// none could be opened. Closing it (or destroying it) closes the socket.
class LoopbackListener {
public:
    LoopbackListener();
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    std::uint16_t port() const { return port_; }
    os::NativeSocket fd() const { return fd_; }
    void close();

private:
    os::NativeSocket fd_ = os::kInvalidSocket;
    std::uint16_t port_ = 0;
};

struct CallbackResult {
    std::string code;
    std::string error;
};

// Answers unrelated requests with 404 and returns at the first request for
// "/callback" (or at the deadline). Reading one connection is bounded by the
// remaining time and at most a few seconds, so a client that connects and
// sends nothing cannot hold the wait.
CallbackResult wait_for_callback(LoopbackListener& listener, std::string_view expected_state,
                                 std::uint32_t timeout_ms);
void send_html_response(os::NativeSocket fd, std::string_view status, std::string_view body);
std::string percent_decode(std::string_view text);

// ---- login ------------------------------------------------------------------

struct LoginOptions {
    std::string server_name;
    std::string transport_type;  // "http" or "sse"
    std::string url;
    Headers headers;
    std::filesystem::path credentials_path;  // empty: the default path
    // Opens the authorization URL; empty: $BROWSER, else xdg-open, started
    // without a shell (the URL is also printed to standard error).
    std::function<void(const std::string&)> open_browser;
    std::uint32_t callback_timeout_ms = 300000;
};

struct LoginResult {
    bool ok = false;
    std::string error;
};

struct AuthServerMetadata {
    std::string authorization_endpoint;
    std::string token_endpoint;
    std::string registration_endpoint;
};

struct RegistrationResult {
    std::string client_id;
    std::string error;
};

struct Pkce {
    std::string verifier;   // 64 characters
    std::string challenge;  // 43 characters
};

LoginResult login(const LoginOptions& options);
AuthServerMetadata discover_metadata(std::string_view base_url);
RegistrationResult register_client(std::string_view registration_endpoint, std::string_view redirect_uri,
                                   std::string_view client_name);
Pkce make_pkce();
std::string random_string(std::size_t length);
std::string base64url_encode(std::string_view bytes);
std::string authorize_url(std::string_view authorization_endpoint, std::string_view client_id,
                          std::string_view redirect_uri, std::string_view code_challenge, std::string_view state,
                          std::string_view resource, std::string_view scope);
std::string redirect_uri(std::uint16_t port);
TokenResult exchange_code(std::string_view token_endpoint, std::string_view code, std::string_view code_verifier,
                          std::string_view client_id, std::string_view redirect_uri, std::string_view resource);
// The default browser opener (see LoginOptions::open_browser).
void open_in_browser(const std::string& url);

}  // namespace vesko::mcp_oauth

namespace vesko::mcp_oauth {

// `--mcp-auth <server>`: finds the configured http (then sse) server of that
// name, runs the login with its settings and prints the progress lines.
// Exit status 0 on success, 1 when the login failed, 2 when no such server
// is configured.
int run_mcp_auth(const std::string& server_name, const std::string& root, bool project_trusted);

}  // namespace vesko::mcp_oauth
