// The OAuth login of one remote MCP server (--mcp-auth): discovery of the
// authorization server's endpoints at the server's origin, dynamic client
// registration (RFC 7591) when no client id is stored, the authorization-code
// grant with PKCE S256 in the user's browser, a one-shot redirect listener on
// 127.0.0.1, the code exchange, and the tokens stored in the credentials file.
//
// Only https URLs, or http ones on loopback, are opened in the browser; token
// and registration requests follow no redirects; a login whose tokens could
// not be saved fails. Blocking, on the caller's thread; prints nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "mcp/oauth_credentials.hpp"

namespace vesko::os {
class LoopbackListener;
}

namespace vesko::mcp_oauth {

struct LoginOptions {
    std::string server_name;
    std::string transport_type;  // "http" or "sse"
    std::string url;
    Headers headers;
    std::string credentials_path;  // empty: credentials_path()
    std::function<void(const std::string& url)> open_browser;  // empty: the system's browser
    std::uint32_t callback_timeout_ms = 300000;
};

struct LoginResult {
    bool ok = false;
    std::string error;
};

struct AuthServerMetadata {
    std::string authorization_endpoint, token_endpoint, registration_endpoint;
};

struct RegistrationResult {
    std::string client_id;
    std::string error;
};

struct Pkce {
    std::string verifier;   // 64 characters
    std::string challenge;  // 43 characters
};

struct CallbackResult {
    std::string code;
    std::string error;
};

LoginResult login(const LoginOptions& options);
AuthServerMetadata discover_metadata(const std::string& base_url);
RegistrationResult register_client(const std::string& endpoint, const std::string& redirect_uri,
                                   const std::string& client_name);
Pkce make_pkce();
std::string random_string(std::size_t length);
std::string authorize_url(const std::string& endpoint, const std::string& client_id, const std::string& redirect_uri,
                          const std::string& challenge, const std::string& state, const std::string& resource,
                          const std::string& scope);
std::string redirect_uri(std::uint16_t port);
TokenResult exchange_code(const std::string& token_endpoint, const std::string& code, const std::string& verifier,
                          const std::string& client_id, const std::string& redirect_uri, const std::string& resource);
// Answers unrelated requests with 404 and returns with the first request for
// /callback (its code, or why there is none), or when the time is up.
CallbackResult wait_for_callback(vesko::os::LoopbackListener& listener, const std::string& state,
                                 std::uint32_t timeout_ms);
std::string percent_decode(const std::string& text);

}  // namespace vesko::mcp_oauth
