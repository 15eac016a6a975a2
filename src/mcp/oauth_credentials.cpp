#include "mcp/oauth_credentials.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cctype>
#include <functional>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/crypto.hpp"
#include "diagnostics/secure_file.hpp"
#include "diagnostics/trace.hpp"
#include "model_access/http_client.hpp"
#include "query/loopback_url.hpp"

namespace vesko::mcp_oauth {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr std::uint64_t kRenewBeforeMs = 300000;

std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

void warn(const std::string& text) {
    if (vesko::trace::enabled(3)) vesko::trace::log(3, "mcp.oauth", text);
}

// The document of the credentials file: nothing when the file is missing
// (an empty object), an error when it exists but is not a JSON object.
Expected<ojson, std::string> read_document(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::error_code ec;
        if (fs::exists(path, ec)) return unexpected("cannot read " + path);
        return ojson::object();
    }
    ojson doc = ojson::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        return unexpected("credentials file " + path + " is not a JSON object; it was left unchanged");
    }
    return doc;
}

Expected<void, std::string> update_entry(const std::string& path, const std::string& key,
                                         const std::function<void(ojson&)>& change) {
    ensure_private(path);
    auto doc = read_document(path);
    if (!doc) return unexpected(doc.error());
    if (!doc->contains("mcpOAuth") || !(*doc)["mcpOAuth"].is_object()) (*doc)["mcpOAuth"] = ojson::object();
    ojson& all = (*doc)["mcpOAuth"];
    if (!all.contains(key) || !all[key].is_object()) all[key] = ojson::object();
    change(all[key]);
    std::error_code ec;
    const std::string text = doc->dump(-1, ' ', false, json::error_handler_t::replace);
    if (!vesko::secure_file::write_owner_only(path, text, ec)) return unexpected("failed to write " + path + ": " + ec.message());
    if (ec) warn("token saved but permissions not restricted on " + path + ": " + ec.message());
    return {};
}

std::string string_member(const ojson& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

bool is_https_or_loopback_url(const std::string& url) {
    if (url.rfind("https://", 0) == 0) return true;
    return url.rfind("http://", 0) == 0 && vesko::mcp_client::is_loopback_url(url);
}

TokenResult post_token_form(const std::string& endpoint, const std::string& form, const std::string& sent_refresh) {
    TokenResult r;
    // Secrets go only over TLS (or to this machine), and never follow a redirect.
    if (!is_https_or_loopback_url(endpoint)) {
        r.error = "token endpoint must use https";
        return r;
    }
    vesko::http::Request q;
    q.method = "POST";
    q.url = endpoint;
    q.body = form;
    q.headers = {{"content-type", "application/x-www-form-urlencoded"}, {"accept", "application/json"}};
    q.connect_timeout_ms = 15000;
    q.timeout_ms = 30000;
    q.max_response_bytes = 1048576;
    q.max_redirects = 0;
    auto resp = vesko::http::request(q);
    if (!resp) {
        r.error = "token request transport error";
        return r;
    }
    if (resp->status < 200 || resp->status > 299) {
        r.error = "token endpoint HTTP " + std::to_string(resp->status);
        return r;
    }
    json body = json::parse(resp->body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("access_token") || !body["access_token"].is_string()) {
        r.error = "malformed token response";
        return r;
    }
    TokenSet t;
    t.access_token = body["access_token"].get<std::string>();
    t.refresh_token = body.contains("refresh_token") && body["refresh_token"].is_string()
                          ? body["refresh_token"].get<std::string>()
                          : sent_refresh;
    std::uint64_t lifetime = 3600;
    if (body.contains("expires_in") && body["expires_in"].is_number()) {
        const double v = body["expires_in"].get<double>();
        lifetime = v > 0 ? static_cast<std::uint64_t>(v) : 0;
    }
    t.expires_at = now_ms() + lifetime * 1000;
    r.tokens = std::move(t);
    return r;
}

std::string credentials_path() {
    const char* dir = std::getenv("VESKO_CONFIG_DIR");
    if (dir && *dir) return (fs::path(dir) / ".credentials.json").string();
    const char* profile = std::getenv("USERPROFILE");
    if (profile && *profile) return (fs::path(profile) / ".vesko" / ".credentials.json").string();
    return (fs::path(".vesko") / ".credentials.json").string();
}

std::string headers_to_json(const Headers& headers) {
    ojson o = ojson::object();
    for (const auto& [k, v] : std::map<std::string, std::string>(headers.begin(), headers.end())) o[k] = v;
    return o.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string entry_key(const std::string& server, const std::string& type, const std::string& url,
                      const std::string& header_text) {
    ojson headers = ojson::parse(header_text, nullptr, false);
    if (headers.is_discarded() || !headers.is_object()) headers = ojson::object();
    ojson fp = ojson::object();
    fp["type"] = type;
    fp["url"] = url;
    fp["headers"] = std::move(headers);
    const std::string hex = vesko::crypto::to_hex(vesko::crypto::sha256(fp.dump(-1, ' ', false, json::error_handler_t::replace)));
    return server + "|" + hex.substr(0, 16);
}

std::optional<OAuthEntry> load_entry(const std::string& path, const std::string& key) {
    ensure_private(path);
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    ojson doc = ojson::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto all = doc.find("mcpOAuth");
    if (all == doc.end() || !all->is_object()) return std::nullopt;
    auto e = all->find(key);
    if (e == all->end() || !e->is_object()) return std::nullopt;
    OAuthEntry out;
    out.access_token = string_member(*e, "accessToken");
    out.refresh_token = string_member(*e, "refreshToken");
    out.client_id = string_member(*e, "clientId");
    out.client_secret = string_member(*e, "clientSecret");
    out.server_url = string_member(*e, "serverUrl");
    if (auto x = e->find("expiresAt"); x != e->end() && x->is_number()) {
        const double v = x->get<double>();
        out.expires_at = v > 0 ? static_cast<std::uint64_t>(v) : 0;
    }
    if (auto d = e->find("discoveryState"); d != e->end() && d->is_object()) {
        out.authorization_server_url = string_member(*d, "authorizationServerUrl");
    }
    return out;
}

Expected<void, std::string> save_entry(const std::string& path, const std::string& key, const ojson& entry) {
    auto r = update_entry(path, key, [&](ojson& stored) {
        if (!entry.is_object()) return;
        for (auto it = entry.begin(); it != entry.end(); ++it) stored[it.key()] = it.value();
    });
    if (!r) warn("failed to save OAuth entry to " + path + ": " + r.error());
    return r;
}

Expected<void, std::string> save_refreshed_tokens(const std::string& path, const std::string& key,
                                                  const TokenSet& tokens) {
    auto r = update_entry(path, key, [&](ojson& stored) {
        stored["accessToken"] = tokens.access_token;
        stored["refreshToken"] = tokens.refresh_token;
        stored["expiresAt"] = tokens.expires_at;
    });
    if (!r) warn("failed to save refreshed token to " + path + ": " + r.error());
    return r;
}

std::optional<std::string> bearer_token(const std::string& server, const std::string& type, const std::string& url,
                                        const Headers& headers, const std::string& path_in) {
    const std::string path = path_in.empty() ? credentials_path() : path_in;
    const std::string key = entry_key(server, type, url, headers_to_json(headers));
    const auto entry = load_entry(path, key);
    if (!entry) return std::nullopt;
    const bool due = entry->access_token.empty() || (entry->expires_at != 0 && entry->expires_at <= now_ms() + kRenewBeforeMs);
    if (!due) return "Bearer " + entry->access_token;
    if (entry->refresh_token.empty()) return std::nullopt;
    const TokenResult r = refresh_stored_tokens(path, key, url);
    if (!r.tokens || r.tokens->access_token.empty()) return std::nullopt;
    return "Bearer " + r.tokens->access_token;
}

TokenResult refresh_stored_tokens(const std::string& path, const std::string& key, const std::string& server_url) {
    TokenResult r;
    const auto entry = load_entry(path, key);
    if (!entry) {
        r.error = "no stored entry";
        return r;
    }
    if (entry->refresh_token.empty()) {
        r.error = "no refresh token";
        return r;
    }
    const std::string server = entry->server_url.empty() ? server_url : entry->server_url;
    const std::string base = entry->authorization_server_url.empty() ? url_origin(server) : entry->authorization_server_url;
    r = refresh_grant(discover_token_endpoint(base), entry->refresh_token, entry->client_id, entry->client_secret, server);
    if (r.tokens) (void)save_refreshed_tokens(path, key, *r.tokens);
    return r;
}

std::string discover_token_endpoint(const std::string& base_url) {
    const std::string origin = url_origin(base_url);
    const std::string path = url_path(base_url);
    if (origin.empty()) return {};
    std::vector<std::string> candidates;
    if (!path.empty()) candidates.push_back(origin + "/.well-known/oauth-authorization-server" + path);
    candidates.push_back(origin + "/.well-known/oauth-authorization-server");
    if (!path.empty()) candidates.push_back(origin + "/.well-known/openid-configuration" + path);
    candidates.push_back(origin + "/.well-known/openid-configuration");
    for (const auto& c : candidates) {
        const auto doc = fetch_json(c);
        if (doc && doc->contains("token_endpoint") && (*doc)["token_endpoint"].is_string()) {
            return (*doc)["token_endpoint"].get<std::string>();
        }
    }
    return origin + "/token";
}

TokenResult refresh_grant(const std::string& token_endpoint, const std::string& refresh_token,
                          const std::string& client_id, const std::string& client_secret, const std::string& resource) {
    TokenResult r;
    if (token_endpoint.empty()) {
        r.error = "no token endpoint";
        return r;
    }
    if (refresh_token.empty()) {
        r.error = "no refresh token";
        return r;
    }
    std::vector<std::pair<std::string, std::string>> form = {{"grant_type", "refresh_token"},
                                                             {"refresh_token", refresh_token}};
    if (!resource.empty()) form.emplace_back("resource", resource);
    if (!client_id.empty()) form.emplace_back("client_id", client_id);
    if (!client_secret.empty()) form.emplace_back("client_secret", client_secret);
    return post_token_form(token_endpoint, form_encode(form), refresh_token);
}

std::optional<json> fetch_json(const std::string& url) {
    vesko::http::Request q;
    q.method = "GET";
    q.url = url;
    q.headers = {{"accept", "application/json"}};
    q.connect_timeout_ms = 15000;
    q.timeout_ms = 30000;
    q.max_response_bytes = 1048576;
    auto resp = vesko::http::request(q);
    if (!resp || resp->status != 200) return std::nullopt;
    json v = json::parse(resp->body, nullptr, false);
    if (v.is_discarded() || !v.is_object()) return std::nullopt;
    return v;
}

std::string percent_encode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out += '&';
        out += percent_encode(fields[i].first) + "=" + percent_encode(fields[i].second);
    }
    return out;
}

std::string url_origin(const std::string& url) {
    const auto sep = url.find("://");
    if (url.size() <= 2 || sep == std::string::npos) return {};
    const auto slash = url.find('/', sep + 3);
    return slash == std::string::npos ? url : url.substr(0, slash);
}

std::string url_path(const std::string& url) {
    const auto sep = url.find("://");
    if (sep == std::string::npos) return {};
    const auto slash = url.find('/', sep + 3);
    if (slash == std::string::npos) return {};
    std::string p = url.substr(slash);
    while (!p.empty() && p.back() == '/') p.pop_back();
    return p;
}

void ensure_private(const std::string& path) {
    if (path.empty()) return;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec)) || ec) return;
    if (vesko::secure_file::is_owner_only(path, ec)) return;
    if (!vesko::secure_file::restrict_to_owner(path, ec)) {
        static std::atomic<bool> warned{false};
        if (!warned.exchange(true)) warn("cannot restrict permissions on " + path + ": " + ec.message());
    }
}

}  // namespace vesko::mcp_oauth
