// The OAuth credentials file, the bearer look-up with renewal and the HTTP
// pieces the login shares (metadata documents, token requests, encoders).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/path_text.hpp"
#include "base/text.hpp"
#include "diagnostics/secure_file.hpp"
#include "diagnostics/trace.hpp"
#include "mcp/oauth.hpp"
#include "model_access/http_client.hpp"
#include "os/environment.hpp"
#include "query/loopback_url.hpp"

namespace vesko::mcp_oauth {

namespace {

using vesko::trace::kWarn;
// The trace area of every warning logged from this file.
constexpr std::string_view kArea = "mcp.oauth";
// Five minutes in milliseconds. An access token that expires within this margin is renewed before
// use, so a request does not set out with a token that is about to lapse.
constexpr std::uint64_t kRenewMarginMs = 300000;

// Wall-clock milliseconds since the Unix epoch, the unit of the stored expiresAt values.
std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// A missing member and a non-string member both give an empty string, so callers treat an absent
// value and a wrong-typed one alike.
std::string string_member(const nlohmann::ordered_json& o, const char* name) {
    const auto it = o.find(name);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Clamps any JSON number into uint64. Negatives and NaN (v != v) become 0, and floats at or above
// 1.8e19, just under UINT64_MAX, saturate. Other values are truncated, so 1.7e12 gives
// 1700000000000 and -5 gives 0. A non-number also gives 0, which an entry reads as no known
// expiry.
std::uint64_t number_member(const nlohmann::ordered_json& o, const char* name) {
    const auto it = o.find(name);
    if (it == o.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        return v < 0 ? 0 : static_cast<std::uint64_t>(v);
    }
    if (it->is_number_float()) {
        const double v = it->get<double>();
        return v <= 0 || v != v ? 0 : v >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(v);
    }
    return 0;
}

// The first JSON value of a file; text after it is ignored. Discarded when
// the file cannot be read or does not start with a JSON value.
enum class FileState { missing, unreadable, ok };

// A file that exists but cannot be opened counts as unreadable, not missing, so update_entry
// refuses to overwrite it. The error_code overload of exists keeps the check from throwing. A
// parse error throws, and the catch reports it as unreadable.
FileState read_document(const std::filesystem::path& path, nlohmann::ordered_json& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::error_code ec;
        return std::filesystem::exists(path, ec) ? FileState::unreadable : FileState::missing;
    }
    try {
        in >> out;
        return FileState::ok;
    } catch (...) {
        return FileState::unreadable;
    }
}

// Writes a single line with no indentation and replaces invalid UTF-8 instead of throwing, so bad
// bytes from a server cannot make the dump fail. The same output feeds the fingerprint in
// entry_key, so identical values always hash alike.
std::string compact(const nlohmann::ordered_json& v) {
    return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Loads the document, lets `change` edit the entry, writes it back.
template <typename Change>
SaveResult update_entry(const std::filesystem::path& path, const std::string& key, const char* what,
                        Change change) {
    // Tightens the permissions of an existing file before its tokens are read.
    ensure_private(path);
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    const FileState state = read_document(path, doc);
    if (state == FileState::unreadable || (state == FileState::ok && !doc.is_object())) {
        // Starting again from an empty object would silently drop every
        // other server's tokens: leave the file as it is.
        SaveResult r{false, "credentials file " + path_utf8(path) + " is not a JSON object; not overwritten"};
        trace::log(kWarn, kArea, std::string(what) + path_utf8(path) + ": " + r.error);
        return r;
    }
    if (state == FileState::missing) doc = nlohmann::ordered_json::object();
    // operator[] creates "mcpOAuth" and the entry when they are absent. A non-object value in
    // either place is replaced by an empty object, while the file's other top-level members are
    // kept as they are.
    auto& all = doc["mcpOAuth"];
    if (!all.is_object()) all = nlohmann::ordered_json::object();
    auto& entry = all[key];
    if (!entry.is_object()) entry = nlohmann::ordered_json::object();
    // `change` edits the entry through a reference into doc, so its edits are part of what is
    // written next.
    change(entry);
    std::error_code ec;
    // A false return means nothing was written. A true return with ec set means the file was
    // written but its permissions could not be restricted; that case is only logged, and the save
    // still counts as done.
    if (!secure_file::write_owner_only(path, compact(doc), ec)) {
        SaveResult r{false, ec.message()};
        trace::log(kWarn, kArea, std::string(what) + path_utf8(path) + ": " + r.error);
        return r;
    }
    if (ec) {
        trace::log(kWarn, kArea,
                   "token saved but permissions not restricted on " + path_utf8(path) + ": " + ec.message());
    }
    return {true, {}};
}

}  // namespace

// The result carries either tokens or an error message, never both.
TokenResult post_token_form(std::string_view token_endpoint, const std::string& form,
                            std::string_view sent_refresh_token) {
    // The check runs before any network traffic, so a form holding a code, refresh token or client
    // secret is never sent in clear to a remote host.
    if (!secure_or_loopback_url(token_endpoint)) {
        return {std::nullopt, "token endpoint is neither https nor loopback"};
    }
    http::Request req;
    req.method = "POST";
    req.url = std::string(token_endpoint);
    req.headers = {{"content-type", "application/x-www-form-urlencoded"}, {"accept", "application/json"}};
    req.body = form;
    req.connect_timeout_ms = 15000;
    req.timeout_ms = 30000;
    req.max_response_bytes = 1048576;
    // With no redirects followed, the form cannot be re-sent to another host; a 3xx reply fails
    // the status check below.
    req.max_redirects = 0;
    const auto resp = http::request(req);
    if (!resp) return {std::nullopt, "token request transport error"};
    if (resp->status < 200 || resp->status > 299) {
        return {std::nullopt, "token endpoint HTTP " + std::to_string(resp->status)};
    }
    // Parsing without exceptions turns invalid JSON into a discarded value, which fails is_object.
    const auto body = nlohmann::json::parse(resp->body, nullptr, false);
    if (!body.is_object() || !body.contains("access_token") || !body["access_token"].is_string()) {
        return {std::nullopt, "malformed token response"};
    }
    TokenSet t;
    t.access_token = body["access_token"].get<std::string>();
    const auto rt = body.find("refresh_token");
    // A reply without a string refresh_token keeps the one that was sent. The code exchange sends
    // an empty one, so the entry then stores no refresh token and cannot be renewed.
    t.refresh_token = rt != body.end() && rt->is_string() ? rt->get<std::string>() : std::string(sent_refresh_token);
    // The lifetime is 3600 s when expires_in is absent or not a number. A value of zero, below
    // zero or NaN gives 0, so expires_at is now and the next bearer_token call renews at once.
    // Values above 1e12 s are capped, which keeps lifetime * 1000 well inside 64 bits. For
    // example, 3599.9 truncates to 3599, so expiry is now + 3599000 ms.
    std::uint64_t lifetime = 3600;
    const auto ei = body.find("expires_in");
    if (ei != body.end() && ei->is_number()) {
        const double v = ei->get<double>();
        lifetime = v <= 0 || v != v ? 0 : v > 1e12 ? 1000000000000ull : static_cast<std::uint64_t>(v);
    }
    t.expires_at = now_ms() + lifetime * 1000;
    return {std::move(t), {}};
}

// VESKO_CONFIG_DIR is tried first, with the file directly inside it. Next comes
// USERPROFILE/.vesko. Otherwise the path is .vesko under the current directory. An empty variable
// is skipped.
std::filesystem::path credentials_path() {
    std::string dir;
    if (os::get_env("VESKO_CONFIG_DIR", dir) && !dir.empty()) return utf8_path(dir) / ".credentials.json";
    if (os::get_env("USERPROFILE", dir) && !dir.empty()) {
        return utf8_path(dir) / ".vesko" / ".credentials.json";
    }
    return std::filesystem::path(".vesko") / ".credentials.json";
}

// Sorting makes the text independent of the unordered_map's iteration order. The same headers
// therefore always give the same string and the same entry_key. Values are reduced to valid UTF-8
// first.
std::string headers_to_json(const Headers& headers) {
    std::vector<std::pair<std::string, std::string>> sorted(headers.begin(), headers.end());
    std::sort(sorted.begin(), sorted.end());
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    for (const auto& [name, value] : sorted) o[name] = text::sanitize_utf8(value).text;
    return compact(o);
}

// The key changes when the type, URL or header set changes, so tokens obtained under one
// configuration are never looked up under another. header_text that does not parse as an object
// counts as no headers. The server name is not hashed but prefixed verbatim, giving a form like
// "docs|" followed by 16 hex digits.
std::string entry_key(std::string_view server_name, std::string_view transport_type, std::string_view url,
                      std::string_view header_text) {
    nlohmann::ordered_json headers = nlohmann::ordered_json::parse(header_text, nullptr, false);
    if (!headers.is_object()) headers = nlohmann::ordered_json::object();
    nlohmann::ordered_json fp = nlohmann::ordered_json::object();
    fp["type"] = text::sanitize_utf8(transport_type).text;
    fp["url"] = text::sanitize_utf8(url).text;
    fp["headers"] = std::move(headers);
    // The hex form of the SHA-256 digest has 64 characters; only the first 16 are kept in the key.
    const std::string digest = crypto::to_hex(crypto::sha256(compact(fp)));
    return std::string(server_name) + "|" + digest.substr(0, 16);
}

// A missing file, a parse failure or a missing or non-object member all give nullopt, so a damaged
// file looks the same as no login. Absent fields come back empty or 0.
std::optional<OAuthEntry> load_entry(const std::filesystem::path& path, const std::string& key) {
    ensure_private(path);
    nlohmann::ordered_json doc;
    if (read_document(path, doc) != FileState::ok || !doc.is_object()) return std::nullopt;
    const auto all = doc.find("mcpOAuth");
    if (all == doc.end() || !all->is_object()) return std::nullopt;
    const auto it = all->find(key);
    if (it == all->end() || !it->is_object()) return std::nullopt;
    const auto& e = *it;
    OAuthEntry out;
    out.access_token = string_member(e, "accessToken");
    out.refresh_token = string_member(e, "refreshToken");
    out.client_id = string_member(e, "clientId");
    out.client_secret = string_member(e, "clientSecret");
    out.server_url = string_member(e, "serverUrl");
    out.expires_at = number_member(e, "expiresAt");
    const auto ds = e.find("discoveryState");
    // The authorization server URL sits nested under discoveryState, where login writes it.
    if (ds != e.end() && ds->is_object()) out.authorization_server_url = string_member(*ds, "authorizationServerUrl");
    return out;
}

// Members of `entry` overwrite stored members of the same name, and every other stored member is
// kept. A non-object `entry` changes no member, but the file is still rewritten, with an empty
// entry created for the key if none existed.
SaveResult save_entry(const std::filesystem::path& path, const std::string& key, const nlohmann::ordered_json& entry) {
    return update_entry(path, key, "failed to save OAuth entry to ", [&](nlohmann::ordered_json& stored) {
        if (!entry.is_object()) return;
        for (auto it = entry.begin(); it != entry.end(); ++it) stored[it.key()] = it.value();
    });
}

// Only the three token fields are replaced; the client id, server URL and discovery state stay as
// stored.
SaveResult save_refreshed_tokens(const std::filesystem::path& path, const std::string& key, const TokenSet& tokens) {
    return update_entry(path, key, "failed to save refreshed token to ", [&](nlohmann::ordered_json& stored) {
        stored["accessToken"] = tokens.access_token;
        stored["refreshToken"] = tokens.refresh_token;
        stored["expiresAt"] = tokens.expires_at;
    });
}

std::optional<std::string> bearer_token(std::string_view server_name, std::string_view transport_type,
                                        std::string_view url, const Headers& headers,
                                        const std::filesystem::path& credentials) {
    const std::filesystem::path path = credentials.empty() ? credentials_path() : credentials;
    const std::string key = entry_key(server_name, transport_type, url, headers_to_json(headers));
    const auto entry = load_entry(path, key);
    if (!entry) return std::nullopt;
    // Renewal is due when there is no access token, or when a known expiry falls within the
    // margin. For example, expires_at = now + 200000 is due because 200000 ≤ 300000. An expires_at
    // of 0 never triggers renewal on time alone.
    const bool renew = entry->access_token.empty() ||
                       (entry->expires_at != 0 && entry->expires_at <= now_ms() + kRenewMarginMs);
    if (!renew) return "Bearer " + entry->access_token;
    // When renewal is due but no refresh token is stored, no bearer value is returned, even if the
    // old access token has not yet expired.
    if (entry->refresh_token.empty()) return std::nullopt;
    const TokenResult r = refresh_stored_tokens(path, key, url);
    // A failed renewal also gives nullopt rather than the old access token.
    if (!r.tokens || r.tokens->access_token.empty()) return std::nullopt;
    return "Bearer " + r.tokens->access_token;
}

TokenResult refresh_stored_tokens(const std::filesystem::path& path, const std::string& key,
                                  std::string_view server_url) {
    // The entry is read again from the file because the refresh needs the stored client id, secret
    // and URLs. A successful result is written back before it is returned.
    const auto entry = load_entry(path, key);
    if (!entry) return {std::nullopt, "no stored entry"};
    if (entry->refresh_token.empty()) return {std::nullopt, "no refresh token"};
    // The stored server URL takes precedence over the caller's. It serves both as the origin
    // fallback below and as the resource parameter of the grant.
    const std::string url = !entry->server_url.empty() ? entry->server_url : std::string(server_url);
    const std::string base = !entry->authorization_server_url.empty() ? entry->authorization_server_url : url_origin(url);
    const std::string endpoint = discover_token_endpoint(base);
    TokenResult r = refresh_grant(endpoint, entry->refresh_token, entry->client_id, entry->client_secret, url);
    if (r.tokens) save_refreshed_tokens(path, key, *r.tokens);
    return r;
}

// Four well-known documents are tried in order, the path-inserted forms first. A base with origin
// O and path /t yields O/.well-known/oauth-authorization-server/t, then the same without /t, then
// the same pair for openid-configuration. The first document with a string token_endpoint wins. If
// none has one, the result is origin + "/token". An unparsable base gives an empty string, which
// refresh_grant rejects.
std::string discover_token_endpoint(std::string_view base_url) {
    const std::string origin = url_origin(base_url);
    if (origin.empty()) return {};
    const std::string path = url_path(base_url);
    std::vector<std::string> candidates;
    if (!path.empty()) candidates.push_back(origin + "/.well-known/oauth-authorization-server" + path);
    candidates.push_back(origin + "/.well-known/oauth-authorization-server");
    if (!path.empty()) candidates.push_back(origin + "/.well-known/openid-configuration" + path);
    candidates.push_back(origin + "/.well-known/openid-configuration");
    for (const auto& c : candidates) {
        const auto doc = fetch_json(c);
        if (!doc) continue;
        const auto it = doc->find("token_endpoint");
        if (it != doc->end() && it->is_string()) return it->get<std::string>();
    }
    return origin + "/token";
}

// Optional fields join the form only when non-empty, and a client secret travels in the form body.
// The refresh token is passed on again so that a reply without a new one keeps it.
TokenResult refresh_grant(std::string_view token_endpoint, std::string_view refresh_token,
                          std::string_view client_id, std::string_view client_secret, std::string_view resource) {
    if (token_endpoint.empty()) return {std::nullopt, "no token endpoint"};
    if (refresh_token.empty()) return {std::nullopt, "no refresh token"};
    std::vector<std::pair<std::string, std::string>> form = {{"grant_type", "refresh_token"},
                                                             {"refresh_token", std::string(refresh_token)}};
    if (!resource.empty()) form.emplace_back("resource", std::string(resource));
    if (!client_id.empty()) form.emplace_back("client_id", std::string(client_id));
    if (!client_secret.empty()) form.emplace_back("client_secret", std::string(client_secret));
    return post_token_form(token_endpoint, form_encode(form), refresh_token);
}

// Only a 200 reply whose body is a JSON object counts. Anything else gives nullopt, so discovery
// moves on to its next candidate.
std::optional<nlohmann::json> fetch_json(const std::string& url) {
    http::Request req;
    req.method = "GET";
    req.url = url;
    req.headers = {{"accept", "application/json"}};
    req.connect_timeout_ms = 15000;
    req.timeout_ms = 30000;
    req.max_response_bytes = 1048576;
    const auto resp = http::request(req);
    if (!resp || resp->status != 200) return std::nullopt;
    auto doc = nlohmann::json::parse(resp->body, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    return doc;
}

// Unreserved ASCII is kept as is, and every other byte becomes %XX with uppercase hex, one escape
// per UTF-8 byte. For example, a space becomes %20 and "é" (bytes C3 A9) becomes %C3%A9. A space
// never turns into '+'.
std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            // The high nibble comes first, then the low nibble.
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// Pairs are joined with '&' in the given order, and an empty vector gives an empty string. For
// example, {{"a","x y"},{"b","1"}} gives a=x%20y&b=1.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out.push_back('&');
        out += percent_encode(name);
        out.push_back('=');
        out += percent_encode(value);
    }
    return out;
}

// The origin is everything before the first '/' after "://", so the scheme, host and port are kept
// exactly as written. A URL without "://" gives an empty string.
std::string url_origin(std::string_view url) {
    const auto scheme = url.find("://");
    if (url.size() <= 2 || scheme == std::string_view::npos) return {};
    const auto slash = url.find('/', scheme + 3);
    return std::string(slash == std::string_view::npos ? url : url.substr(0, slash));
}

std::string url_path(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return {};
    const auto slash = url.find('/', scheme + 3);
    if (slash == std::string_view::npos) return {};
    std::string_view path = url.substr(slash);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return std::string(path);
}

// Permissions are tightened on a best-effort basis: a missing file or empty path is left alone,
// and exceptions are swallowed. symlink_status tests the link itself. The atomic flag limits the
// failure warning to one per process.
void ensure_private(const std::filesystem::path& path) {
    static std::atomic<bool> warned{false};
    try {
        if (path.empty()) return;
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec)) || ec) return;
        if (secure_file::is_owner_only(path, ec)) return;
        if (!secure_file::restrict_to_owner(path, ec) && !warned.exchange(true)) {
            trace::log(kWarn, kArea, "cannot restrict permissions on " + path_utf8(path) + ": " + ec.message());
        }
    } catch (...) {
    }
}

bool secure_or_loopback_url(std::string_view url) {
    const std::string lower = text::ascii_lower(url.substr(0, std::min<std::size_t>(url.size(), 8)));
    if (lower.rfind("https://", 0) == 0) return true;
    return lower.rfind("http://", 0) == 0 && mcp_client::is_loopback_url(url);
}

}  // namespace vesko::mcp_oauth
