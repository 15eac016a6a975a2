// Stored OAuth tokens of remote MCP servers: one private JSON file
// (".credentials.json" in the configuration directory, member "mcpOAuth",
// one entry per server name + configuration fingerprint), the bearer value a
// remote server's requests carry, and the renewal of an access token that
// has less than five minutes left, through the refresh-token grant.
//
// The file is written only owner-only and atomically; a file that does not
// parse is never overwritten (its other servers' tokens would be lost). Token
// requests follow no redirects and go only to https, or http on loopback, so
// refresh tokens and client secrets never travel in clear or to a host the
// server redirects to. Synchronous, on the caller's thread; tokens are never
// logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/expected.hpp"

namespace vesko::mcp_oauth {

struct OAuthEntry {
    std::string access_token;
    std::string refresh_token;
    std::uint64_t expires_at = 0;  // ms since the Unix epoch; 0: no known expiry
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

using Headers = std::unordered_map<std::string, std::string>;

std::string credentials_path();
// The headers as a compact JSON object, names in ascending order.
std::string headers_to_json(const Headers& headers);
// server name + "|" + 16 hex digits of SHA-256 over {"type","url","headers"}.
std::string entry_key(const std::string& server, const std::string& type, const std::string& url,
                      const std::string& header_text);
std::optional<OAuthEntry> load_entry(const std::string& path, const std::string& key);
// Merges the members of `entry` (an object) into the stored entry and
// rewrites the file; the error says why nothing was written.
Expected<void, std::string> save_entry(const std::string& path, const std::string& key,
                                       const nlohmann::ordered_json& entry);
Expected<void, std::string> save_refreshed_tokens(const std::string& path, const std::string& key,
                                                  const TokenSet& tokens);
// "Bearer <token>" for a configured remote server, renewed first when due;
// nothing when there is no usable token. `path` empty: credentials_path().
std::optional<std::string> bearer_token(const std::string& server, const std::string& type, const std::string& url,
                                        const Headers& headers, const std::string& path);
TokenResult refresh_stored_tokens(const std::string& path, const std::string& key, const std::string& server_url);
std::string discover_token_endpoint(const std::string& base_url);
TokenResult refresh_grant(const std::string& token_endpoint, const std::string& refresh_token,
                          const std::string& client_id, const std::string& client_secret, const std::string& resource);
std::optional<nlohmann::json> fetch_json(const std::string& url);
// True for an https URL, or an http URL on loopback.
bool is_https_or_loopback_url(const std::string& url);
// One token request (a form POST, no redirects, https or loopback only); a
// reply without "refresh_token" keeps `refresh_when_absent`.
TokenResult post_token_form(const std::string& endpoint, const std::string& form,
                            const std::string& refresh_when_absent);
std::string percent_encode(const std::string& text);
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);
std::string url_origin(const std::string& url);
std::string url_path(const std::string& url);
void ensure_private(const std::string& path);

}  // namespace vesko::mcp_oauth
