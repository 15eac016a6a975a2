#include "mcp/oauth_login.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "base/crypto.hpp"
#include "model_access/http_client.hpp"
#include "os/loopback.hpp"
#include "os/security.hpp"

namespace vesko::mcp_oauth {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr std::uint32_t kPerConnectionReadMs = 5000;

const char* kCompletePage =
    "<html><body><h3>Authorization complete.</h3>You can close this window and return to the terminal.</body></html>";
const char* kFailedPage = "<html><body><h3>Authorization failed.</h3>You can close this window.</body></html>";
const char* kStatePage = "<html><body><h3>State mismatch.</h3></body></html>";
const char* kMissingCodePage = "<html><body><h3>Missing code.</h3></body></html>";

void send_html_response(int fd, const std::string& status, const std::string& body) {
    vesko::os::write_socket(fd, "HTTP/1.1 " + status + "\r\nContent-Type: text/html\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

}  // namespace

std::string random_string(std::size_t length) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
    std::string out;
    while (out.size() < length) {
        unsigned char byte = 0;
        if (vesko::os::random_bytes(&byte, 1) != 0) continue;
        // 66 * 3 = 198: bytes at or above it are dropped, so every character is equally likely.
        if (byte >= 198) continue;
        out += alphabet[byte % 66];
    }
    return out;
}

Pkce make_pkce() {
    Pkce p;
    p.verifier = random_string(64);
    const auto digest = vesko::crypto::sha256(p.verifier);
    p.challenge = vesko::crypto::base64url_encode(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    return p;
}

std::string redirect_uri(std::uint16_t port) { return "http://localhost:" + std::to_string(port) + "/callback"; }

std::string authorize_url(const std::string& endpoint, const std::string& client_id, const std::string& redirect,
                          const std::string& challenge, const std::string& state, const std::string& resource,
                          const std::string& scope) {
    std::string u = endpoint + (endpoint.find('?') == std::string::npos ? "?" : "&");
    u += "response_type=code&client_id=" + percent_encode(client_id) + "&redirect_uri=" + percent_encode(redirect) +
         "&code_challenge=" + percent_encode(challenge) + "&code_challenge_method=S256&state=" + percent_encode(state);
    if (!resource.empty()) u += "&resource=" + percent_encode(resource);
    if (!scope.empty()) u += "&scope=" + percent_encode(scope);
    return u;
}

AuthServerMetadata discover_metadata(const std::string& base_url) {
    AuthServerMetadata m;
    const std::string origin = url_origin(base_url);
    const std::string path = url_path(base_url);
    if (origin.empty()) return m;
    std::vector<std::string> candidates;
    if (!path.empty()) candidates.push_back(origin + "/.well-known/oauth-authorization-server" + path);
    candidates.push_back(origin + "/.well-known/oauth-authorization-server");
    if (!path.empty()) candidates.push_back(origin + "/.well-known/openid-configuration" + path);
    candidates.push_back(origin + "/.well-known/openid-configuration");
    auto str = [](const json& d, const char* k) { return d.contains(k) && d[k].is_string() ? d[k].get<std::string>() : ""; };
    for (const auto& c : candidates) {
        const auto doc = fetch_json(c);
        if (!doc) continue;
        m.authorization_endpoint = str(*doc, "authorization_endpoint");
        m.token_endpoint = str(*doc, "token_endpoint");
        m.registration_endpoint = str(*doc, "registration_endpoint");
        if (!m.authorization_endpoint.empty() || !m.token_endpoint.empty()) break;
    }
    if (m.authorization_endpoint.empty()) m.authorization_endpoint = origin + "/authorize";
    if (m.token_endpoint.empty()) m.token_endpoint = origin + "/token";
    return m;
}

RegistrationResult register_client(const std::string& endpoint, const std::string& redirect,
                                   const std::string& client_name) {
    RegistrationResult r;
    if (endpoint.empty()) {
        r.error = "no registration endpoint";
        return r;
    }
    ojson body = ojson::object();
    body["client_name"] = client_name;
    body["redirect_uris"] = ojson::array({redirect});
    body["grant_types"] = ojson::array({"authorization_code", "refresh_token"});
    body["response_types"] = ojson::array({"code"});
    body["token_endpoint_auth_method"] = "none";
    vesko::http::Request q;
    q.method = "POST";
    q.url = endpoint;
    q.body = body.dump();
    q.headers = {{"content-type", "application/json"}, {"accept", "application/json"}};
    q.connect_timeout_ms = 15000;
    q.timeout_ms = 30000;
    q.max_response_bytes = 1048576;
    q.max_redirects = 0;
    auto resp = vesko::http::request(q);
    if (!resp) {
        r.error = "registration transport error";
        return r;
    }
    if (resp->status < 200 || resp->status > 299) {
        r.error = "registration HTTP " + std::to_string(resp->status);
        return r;
    }
    json v = json::parse(resp->body, nullptr, false);
    if (v.is_discarded() || !v.is_object() || !v.contains("client_id") || !v["client_id"].is_string()) {
        r.error = "malformed registration response";
        return r;
    }
    r.client_id = v["client_id"].get<std::string>();
    return r;
}

TokenResult exchange_code(const std::string& token_endpoint, const std::string& code, const std::string& verifier,
                          const std::string& client_id, const std::string& redirect, const std::string& resource) {
    if (token_endpoint.empty()) return TokenResult{std::nullopt, "no token endpoint"};
    std::vector<std::pair<std::string, std::string>> form = {
        {"grant_type", "authorization_code"}, {"code", code}, {"code_verifier", verifier}, {"redirect_uri", redirect}};
    if (!resource.empty()) form.emplace_back("resource", resource);
    if (!client_id.empty()) form.emplace_back("client_id", client_id);
    return post_token_form(token_endpoint, form_encode(form), "");
}

std::string percent_decode(const std::string& text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else if (text[i] == '+') {
            out += ' ';
        } else {
            out += text[i];
        }
    }
    return out;
}

CallbackResult wait_for_callback(vesko::os::LoopbackListener& listener, const std::string& state,
                                 std::uint32_t timeout_ms) {
    CallbackResult r;
    if (listener.port() == 0) {
        r.error = "callback server failed to bind";
        return r;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            r.error = "timed out waiting for the browser callback";
            return r;
        }
        const int fd = listener.accept(200);
        if (fd < 0) continue;
        // A connection that sends nothing is dropped after a few seconds, and
        // never kept past the deadline.
        const auto read_ms = static_cast<std::uint32_t>(std::min<long long>(left, kPerConnectionReadMs));
        const std::string data = vesko::os::read_socket(fd, read_ms, 64 * 4096, [](const std::string& d) {
            return d.find("\r\n\r\n") != std::string::npos;
        });
        const std::string line = data.substr(0, data.find("\r\n"));
        if (line.size() < 13 || line.rfind("GET /callback", 0) != 0) {
            vesko::os::write_socket(fd, "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 9\r\n"
                                        "Connection: close\r\n\r\nnot found");
            vesko::os::close_socket(fd);
            continue;
        }
        std::string code, got_state, error;
        const auto q = line.find('?');
        if (q != std::string::npos) {
            const auto end = line.find(' ', q);
            const std::string query = line.substr(q + 1, end == std::string::npos ? std::string::npos : end - q - 1);
            std::size_t pos = 0;
            while (pos <= query.size()) {
                const auto amp = query.find('&', pos);
                const std::string part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
                if (const auto eq = part.find('='); eq != std::string::npos) {
                    const std::string name = part.substr(0, eq);
                    const std::string value = percent_decode(part.substr(eq + 1));
                    if (name == "code") code = value;
                    else if (name == "state") got_state = value;
                    else if (name == "error") error = value;
                }
                if (amp == std::string::npos) break;
                pos = amp + 1;
            }
        }
        if (!error.empty()) {
            send_html_response(fd, "200 OK", kFailedPage);
            r.error = "provider returned error: " + error;
        } else if (got_state != state) {
            send_html_response(fd, "400 Bad Request", kStatePage);
            r.error = "state mismatch";
        } else if (code.empty()) {
            send_html_response(fd, "400 Bad Request", kMissingCodePage);
            r.error = "missing authorization code";
        } else {
            send_html_response(fd, "200 OK", kCompletePage);
            r.code = code;
        }
        vesko::os::close_socket(fd);
        return r;
    }
}

LoginResult login(const LoginOptions& o) {
    LoginResult r;
    auto fail = [&r](std::string text) {
        r.ok = false;
        r.error = std::move(text);
        return r;
    };
    const std::string path = o.credentials_path.empty() ? credentials_path() : o.credentials_path;
    const std::string key = entry_key(o.server_name, o.transport_type, o.url, headers_to_json(o.headers));
    const std::string origin = url_origin(o.url);
    if (origin.empty()) return fail("invalid server url");
    const AuthServerMetadata meta = discover_metadata(origin);
    vesko::os::LoopbackListener listener;
    if (!listener.open()) return fail("failed to bind the loopback callback listener");
    const std::string redirect = redirect_uri(listener.port());
    std::string client_id;
    if (auto stored = load_entry(path, key); stored && !stored->client_id.empty()) {
        client_id = stored->client_id;
    } else {
        const auto reg = register_client(meta.registration_endpoint, redirect, "Vesko");
        if (reg.client_id.empty()) return fail("dynamic client registration failed: " + reg.error);
        client_id = reg.client_id;
    }
    const Pkce pkce = make_pkce();
    const std::string state = random_string(32);
    const std::string url = authorize_url(meta.authorization_endpoint, client_id, redirect, pkce.challenge, state, o.url, "");
    // The endpoint comes from a remote document: only a web page is opened.
    if (!is_https_or_loopback_url(url)) return fail("authorization endpoint must use https: " + meta.authorization_endpoint);
    if (o.open_browser) o.open_browser(url);
    else (void)vesko::os::open_browser(url);
    const CallbackResult cb = wait_for_callback(listener, state, o.callback_timeout_ms);
    if (cb.code.empty()) return fail(cb.error);
    const TokenResult tokens = exchange_code(meta.token_endpoint, cb.code, pkce.verifier, client_id, redirect, o.url);
    if (!tokens.tokens) return fail("code exchange failed: " + tokens.error);
    ojson entry = ojson::object();
    entry["serverName"] = o.server_name;
    entry["serverUrl"] = o.url;
    entry["accessToken"] = tokens.tokens->access_token;
    entry["refreshToken"] = tokens.tokens->refresh_token;
    entry["expiresAt"] = tokens.tokens->expires_at;
    entry["clientId"] = client_id;
    entry["discoveryState"] = ojson{{"authorizationServerUrl", origin}};
    if (auto saved = save_entry(path, key, entry); !saved) {
        return fail("failed to save credentials: " + saved.error());
    }
    r.ok = true;
    return r;
}

}  // namespace vesko::mcp_oauth
