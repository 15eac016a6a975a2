// The interactive OAuth login of one remote MCP server: discovery, dynamic
// client registration, PKCE S256, the browser, the loopback callback and the
// code exchange; the tokens go to the credentials file.

#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "mcp/oauth.hpp"
#include "model_access/http_client.hpp"
#include "os/environment.hpp"
#include "os/browser.hpp"
#include "os/security.hpp"

namespace vesko::mcp_oauth {

namespace {

// Letters, digits and "-._~" make 66 characters, all unreserved, so verifiers and state values
// need no escaping inside URLs.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";

}  // namespace

// A length of 0 returns at once. A failing random_bytes call is simply retried, so the loop ends
// only after enough bytes have been accepted. For example, byte 70 gives 70 % 66 = 4, which is
// 'E', while byte 200 is skipped.
std::string random_string(std::size_t length) {
    // Rejection sampling keeps every character equally likely: bytes from 198
    // up (the largest multiple of 66 below 256) are drawn again.
    std::string out;
    out.reserve(length);
    unsigned char buf[64];
    while (out.size() < length) {
        if (os::random_bytes(buf, sizeof buf) != 0) continue;
        for (const unsigned char b : buf) {
            if (b >= 198) continue;
            out.push_back(kAlphabet[b % 66]);
            if (out.size() == length) break;
        }
    }
    return out;
}

std::string base64url_encode(std::string_view bytes) { return crypto::base64url_encode(bytes); }

// The 64-character verifier stays with the caller for exchange_code. Only its challenge, the
// base64url of its SHA-256 digest, goes into the authorization URL.
Pkce make_pkce() {
    Pkce p;
    p.verifier = random_string(64);
    const auto digest = crypto::sha256(p.verifier);
    p.challenge = base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    return p;
}

// Uses '&' when the endpoint already carries a query and '?' otherwise. Every value is
// percent-encoded, and resource and scope are added only when non-empty. An endpoint E without a
// query gives
// E?response_type=code&client_id=…&redirect_uri=…&code_challenge=…&code_challenge_method=S256&state=….
std::string authorize_url(std::string_view authorization_endpoint, std::string_view client_id,
                          std::string_view redirect_uri, std::string_view code_challenge, std::string_view state,
                          std::string_view resource, std::string_view scope) {
    std::string url(authorization_endpoint);
    url += url.find('?') == std::string::npos ? "?" : "&";
    url += "response_type=code";
    url += "&client_id=" + percent_encode(client_id);
    url += "&redirect_uri=" + percent_encode(redirect_uri);
    url += "&code_challenge=" + percent_encode(code_challenge);
    url += "&code_challenge_method=S256";
    url += "&state=" + percent_encode(state);
    if (!resource.empty()) url += "&resource=" + percent_encode(resource);
    if (!scope.empty()) url += "&scope=" + percent_encode(scope);
    return url;
}

// The same string is used for registration, the authorization URL and the code exchange.
std::string redirect_uri(std::uint16_t port) { return "http://localhost:" + std::to_string(port) + "/callback"; }

// Candidates are tried in the same order as in discover_token_endpoint. The first document that
// names either endpoint ends the search. A missing authorization or token endpoint falls back to
// origin + "/authorize" or origin + "/token". The registration endpoint stays empty unless a
// document names one.
AuthServerMetadata discover_metadata(std::string_view base_url) {
    AuthServerMetadata m;
    const std::string origin = url_origin(base_url);
    if (origin.empty()) return m;
    const std::string path = url_path(base_url);
    std::vector<std::string> candidates;
    if (!path.empty()) candidates.push_back(origin + "/.well-known/oauth-authorization-server" + path);
    candidates.push_back(origin + "/.well-known/oauth-authorization-server");
    if (!path.empty()) candidates.push_back(origin + "/.well-known/openid-configuration" + path);
    candidates.push_back(origin + "/.well-known/openid-configuration");
    auto member = [](const nlohmann::json& doc, const char* name) {
        const auto it = doc.find(name);
        return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    for (const auto& c : candidates) {
        const auto doc = fetch_json(c);
        if (!doc) continue;
        m.authorization_endpoint = member(*doc, "authorization_endpoint");
        m.token_endpoint = member(*doc, "token_endpoint");
        m.registration_endpoint = member(*doc, "registration_endpoint");
        if (!m.authorization_endpoint.empty() || !m.token_endpoint.empty()) break;
    }
    if (m.authorization_endpoint.empty()) m.authorization_endpoint = origin + "/authorize";
    if (m.token_endpoint.empty()) m.token_endpoint = origin + "/token";
    return m;
}

// Registers a public client, with auth method "none", for the code and refresh grants. Only
// client_id is taken from the reply. An empty endpoint fails without a request.
RegistrationResult register_client(std::string_view registration_endpoint, std::string_view redirect,
                                   std::string_view client_name) {
    if (registration_endpoint.empty()) return {{}, "no registration endpoint"};
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["client_name"] = std::string(client_name);
    body["redirect_uris"] = nlohmann::ordered_json::array({std::string(redirect)});
    body["grant_types"] = nlohmann::ordered_json::array({"authorization_code", "refresh_token"});
    body["response_types"] = nlohmann::ordered_json::array({"code"});
    body["token_endpoint_auth_method"] = "none";
    http::Request req;
    req.method = "POST";
    req.url = std::string(registration_endpoint);
    req.headers = {{"content-type", "application/json"}, {"accept", "application/json"}};
    req.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    req.connect_timeout_ms = 15000;
    req.timeout_ms = 30000;
    req.max_response_bytes = 1048576;
    req.max_redirects = 0;  // a POST is never re-sent to a redirect target
    const auto resp = http::request(req);
    if (!resp) return {{}, "registration transport error"};
    if (resp->status < 200 || resp->status > 299) return {{}, "registration HTTP " + std::to_string(resp->status)};
    const auto parsed = nlohmann::json::parse(resp->body, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("client_id") || !parsed["client_id"].is_string()) {
        return {{}, "malformed registration response"};
    }
    return {parsed["client_id"].get<std::string>(), {}};
}

// The PKCE verifier proves possession instead of a client secret. The empty last argument means a
// reply without refresh_token leaves the stored refresh token empty.
TokenResult exchange_code(std::string_view token_endpoint, std::string_view code, std::string_view code_verifier,
                          std::string_view client_id, std::string_view redirect, std::string_view resource) {
    if (token_endpoint.empty()) return {std::nullopt, "no token endpoint"};
    std::vector<std::pair<std::string, std::string>> form = {{"grant_type", "authorization_code"},
                                                             {"code", std::string(code)},
                                                             {"code_verifier", std::string(code_verifier)},
                                                             {"redirect_uri", std::string(redirect)}};
    if (!resource.empty()) form.emplace_back("resource", std::string(resource));
    if (!client_id.empty()) form.emplace_back("client_id", std::string(client_id));
    return post_token_form(token_endpoint, form_encode(form), "");
}

// The program stays empty when BROWSER is unset, and the choice is then left to
// os::open_in_browser.
void open_in_browser(const std::string& url) {
    // Headless users copy the address from here.
    std::fprintf(stderr, "Open this address in a browser to authorize:\n  %s\n", url.c_str());
    std::string program;
    os::get_env("BROWSER", program);
    os::open_in_browser(url, program);
}

LoginResult login(const LoginOptions& options) {
    // The same default path and key derivation as bearer_token, so later look-ups find the entry
    // written here.
    const std::filesystem::path path = options.credentials_path.empty() ? credentials_path() : options.credentials_path;
    const std::string key =
        entry_key(options.server_name, options.transport_type, options.url, headers_to_json(options.headers));
    const std::string origin = url_origin(options.url);
    if (origin.empty()) return {false, "invalid server url"};
    // Discovery is given only the origin, so just the two path-less well-known documents are
    // tried.
    const AuthServerMetadata endpoints = discover_metadata(origin);
    // The authorization address comes from a remote document: only an https
    // page (or one on this machine) is ever handed to a browser, and secrets
    // only go to such token and registration endpoints.
    if (!secure_or_loopback_url(endpoints.authorization_endpoint)) {
        return {false, "refusing an authorization endpoint that is neither https nor loopback: " +
                           endpoints.authorization_endpoint};
    }
    // The listener is bound before registration and before the authorization URL is built, because
    // both embed its port. Port 0 means binding failed.
    LoopbackListener listener;
    if (listener.port() == 0) return {false, "failed to bind the loopback callback listener"};
    const std::string redirect = redirect_uri(listener.port());
    std::string client_id;
    // A stored client id is reused, so repeated logins do not register a new client.
    if (const auto stored = load_entry(path, key); stored && !stored->client_id.empty()) {
        client_id = stored->client_id;
    } else {
        // An empty registration endpoint is not refused here; register_client then reports "no
        // registration endpoint".
        if (!endpoints.registration_endpoint.empty() && !secure_or_loopback_url(endpoints.registration_endpoint)) {
            return {false, "dynamic client registration failed: registration endpoint is neither https nor loopback"};
        }
        const RegistrationResult reg = register_client(endpoints.registration_endpoint, redirect, "Vesko");
        if (reg.client_id.empty()) return {false, "dynamic client registration failed: " + reg.error};
        client_id = reg.client_id;
    }
    const Pkce pkce = make_pkce();
    // The random state is handed to wait_for_callback, which checks it against the callback it
    // receives.
    const std::string state = random_string(32);
    const std::string url =
        authorize_url(endpoints.authorization_endpoint, client_id, redirect, pkce.challenge, state, options.url, "");
    if (options.open_browser) {
        options.open_browser(url);
    } else {
        open_in_browser(url);
    }
    const CallbackResult cb = wait_for_callback(listener, state, options.callback_timeout_ms);
    // When no code arrives, the callback's own error message is returned as is.
    if (cb.code.empty()) return {false, cb.error};
    const TokenResult tokens =
        exchange_code(endpoints.token_endpoint, cb.code, pkce.verifier, client_id, redirect, options.url);
    if (!tokens.tokens) return {false, "code exchange failed: " + tokens.error};
    // Member names match what load_entry reads. Because save_entry merges, members already stored
    // and not named here, such as a client secret, survive.
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["serverName"] = options.server_name;
    entry["serverUrl"] = options.url;
    entry["accessToken"] = tokens.tokens->access_token;
    entry["refreshToken"] = tokens.tokens->refresh_token;
    entry["expiresAt"] = tokens.tokens->expires_at;
    entry["clientId"] = client_id;
    // The origin is stored as the authorization server, so refresh_stored_tokens runs discovery on
    // it again.
    entry["discoveryState"] = nlohmann::ordered_json{{"authorizationServerUrl", origin}};
    // A login whose tokens were not stored did not succeed: the next run
    // would have no token.
    if (const SaveResult saved = save_entry(path, key, entry); !saved.ok) {
        return {false, "failed to save credentials: " + saved.error};
    }
    return {true, {}};
}

}  // namespace vesko::mcp_oauth
