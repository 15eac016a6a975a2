/*
 * Implements the Vertex service-account flow in two layers. Pure vertex helpers parse the key JSON
 * into a ServiceAccount, build and RS256-sign the claims, and form the token POST and its response
 * parser. The query layer reads the credentials and runs the exchange, turning each AuthError into
 * message text. Region and project pass a character check before they enter the host or path of
 * the model URL, and the model name is percent-encoded.
 */
#include "model_access/vertex.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "os/environment.hpp"
#include "platform/fs.hpp"
#include "base/text.hpp"

namespace vesko::providers::vertex {

namespace {

// Set-but-empty and unset look the same to every caller.
std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// Empty text passes, which is why valid_region accepts "" as global while valid_project tests
// emptiness separately.
bool all_of(std::string_view text, bool (*allowed)(char)) {
    for (char c : text) {
        if (!allowed(c)) return false;
    }
    return true;
}

bool lower_digit_or_hyphen(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

bool project_char(char c) { return lower_digit_or_hyphen(c) || c == '.' || c == ':'; }

bool model_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '~' || c == '@' || c == '-';
}

// Each byte outside model_char becomes '%' plus two upper-case hex digits, high nibble first: '/'
// (0x2F) gives "%2F" and a space gives "%20". Every byte of a multi-byte UTF-8 character is
// encoded separately.
std::string encode_model(std::string_view model) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : model) {
        if (model_char(c)) {
            out.push_back(c);
        } else {
            // Converting to unsigned char keeps `b >> 4` within 0 to 15 for bytes at or above
            // 0x80, so the kHex index stays in range.
            auto b = static_cast<unsigned char>(c);
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
        }
    }
    return out;
}

}  // namespace

const char* auth_error_name(AuthError e) noexcept {
    switch (e) {
        case AuthError::ok: return "ok";
        case AuthError::invalid_json: return "invalid_json";
        case AuthError::missing_field: return "missing_field";
        case AuthError::sign_failed: return "sign_failed";
        case AuthError::token_parse: return "token_parse";
    }
    // Reached only for a value outside the named enumerators.
    return "unknown";
}

std::string json_string_field(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// Matching goes left to right and consumes two characters per match. The characters backslash,
// backslash, n therefore become a backslash followed by a line feed.
std::string unescape_newlines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out.push_back('\n');
            ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

Expected<ServiceAccount, AuthError> parse_service_account(std::string_view json_text) {
    // Parse errors come back as a discarded value rather than an exception.
    nlohmann::json parsed = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object()) return unexpected(AuthError::invalid_json);
    ServiceAccount account;
    account.client_email = json_string_field(parsed, "client_email");
    account.private_key = unescape_newlines(json_string_field(parsed, "private_key"));
    account.project_id = json_string_field(parsed, "project_id");
    account.token_uri = json_string_field(parsed, "token_uri");
    // project_id may stay empty; only client_email and private_key are required.
    if (account.token_uri.empty()) account.token_uri = kDefaultTokenUri;
    if (account.client_email.empty() || account.private_key.empty()) {
        return unexpected(AuthError::missing_field);
    }
    return account;
}

std::string jwt_claims(const ServiceAccount& account, std::string_view scope,
                       std::int64_t issued_at, std::int64_t expires_at) {
    // A nlohmann::json object keeps its keys sorted, so the assignment order below does not affect
    // the output.
    nlohmann::json claims = nlohmann::json::object();  // sorted keys: aud, exp, iat, iss, scope
    claims["aud"] = account.token_uri;
    claims["exp"] = expires_at;
    claims["iat"] = issued_at;
    claims["iss"] = account.client_email;
    claims["scope"] = scope.empty() ? std::string(kCloudPlatformScope) : std::string(scope);
    return claims.dump();  // strict: invalid UTF-8 throws
}

Expected<std::string, AuthError> make_service_account_jwt(const ServiceAccount& account,
                                                          std::string_view scope,
                                                          std::int64_t issued_at,
                                                          std::int64_t expires_at) {
    std::string claims;
    // A dump failure caused by invalid UTF-8 in the email, URI or scope is reported as
    // sign_failed.
    try {
        claims = jwt_claims(account, scope, issued_at, expires_at);
    } catch (...) {
        return unexpected(AuthError::sign_failed);
    }
    auto jwt = crypto::sign_jwt_rs256(kJwtHeader, claims, account.private_key);
    if (!jwt) return unexpected(AuthError::sign_failed);
    return std::move(*jwt);
}

std::string token_request_body(std::string_view jwt) {
    std::string body(kJwtBearerGrantPrefix);
    body.append(jwt);
    return body;
}

http::Request token_request(const ServiceAccount& account, std::string_view jwt) {
    http::Request request;
    request.method = "POST";
    request.url = account.token_uri;
    request.headers.emplace_back("content-type", "application/x-www-form-urlencoded");
    request.body = token_request_body(jwt);
    request.connect_timeout_ms = 30000;
    request.timeout_ms = 30000;
    // The body carries the signed assertion, which buys access tokens until it
    // expires: a redirect (a 307 or 308 resends the body) must not hand it to
    // another host, so the answer to this very request is the one judged.
    request.max_redirects = 0;
    return request;
}

Expected<std::string, AuthError> parse_token_response(std::string_view body) {
    nlohmann::json parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    // A valid top level that is not an object is not invalid_json here: json_string_field returns
    // "", which ends as token_parse.
    if (parsed.is_discarded()) return unexpected(AuthError::invalid_json);
    std::string token = json_string_field(parsed, "access_token");
    if (token.empty()) return unexpected(AuthError::token_parse);
    return token;
}

bool valid_region(std::string_view region) noexcept {
    return all_of(region, lower_digit_or_hyphen);
}

bool valid_project(std::string_view project) noexcept {
    return !project.empty() && all_of(project, project_char);
}

std::string endpoint_url(std::string_view region, std::string_view project, std::string_view model) {
    if (!valid_region(region) || !valid_project(project)) return {};
    // Region was checked just above, so only [a-z0-9-] text reaches the host name.
    const bool global = region.empty() || region == "global";
    std::string url = "https://";
    if (global) {
        url += "aiplatform.googleapis.com";
    } else {
        url.append(region);
        url += "-aiplatform.googleapis.com";
    }
    url += "/v1/projects/";
    url.append(project);
    url += "/locations/";
    url += global ? std::string_view("global") : region;
    url += "/publishers/anthropic/models/";
    url += encode_model(model);
    url += ":streamRawPredict";
    return url;
}

Expected<Location, std::string> resolve_location(std::string_view options_region,
                                                 std::string_view options_project,
                                                 const ServiceAccount& account) {
    Location location;
    location.region = std::string(options_region);
    if (location.region.empty()) location.region = env_or_empty("CLOUD_ML_REGION");
    if (location.region.empty()) location.region = "global";

    location.project = std::string(options_project);
    if (location.project.empty()) location.project = account.project_id;
    if (location.project.empty()) location.project = env_or_empty("ANTHROPIC_VERTEX_PROJECT_ID");
    if (location.project.empty()) location.project = env_or_empty("GOOGLE_CLOUD_PROJECT");
    // The missing-project case is checked before validity, so its message lists the sources that
    // were tried.
    if (location.project.empty()) {
        return unexpected(std::string(
            "vertex: project id not found (service-account project_id / ANTHROPIC_VERTEX_PROJECT_ID / "
            "GOOGLE_CLOUD_PROJECT)"));
    }
    // The "global" default passes this check. An invalid region is reported only when a project
    // was found.
    if (!valid_region(location.region)) {
        return unexpected(std::string("vertex: invalid region (lower-case letters, digits and '-' only)"));
    }
    if (!valid_project(location.project)) {
        return unexpected(
            std::string("vertex: invalid project id (lower-case letters, digits, '-', '.' and ':' only)"));
    }
    return location;
}

}  // namespace vesko::providers::vertex

namespace vesko::query {

namespace {
// The token endpoint's error body is quoted in the message up to this size.
constexpr std::size_t kMaxErrorBodyBytes = 8192;
}  // namespace

std::string google_credentials_json() {
    const char* inline_json = std::getenv("GOOGLE_APPLICATION_CREDENTIALS_JSON");
    // An empty inline value falls through to the file variable.
    if (inline_json != nullptr && inline_json[0] != '\0') return inline_json;
    // As UTF-8, the text fs::read_file takes (std::getenv gives the ANSI code
    // page on Windows).
    std::string path;
    // A failed get_env or an empty path leads to the empty result.
    if (os::get_env("GOOGLE_APPLICATION_CREDENTIALS", path) && !path.empty()) {
        auto content = fs::read_file(path);
        // An unreadable file gives "", which parse_service_account later rejects as invalid_json.
        return content ? std::move(*content) : std::string();
    }
    return {};
}

Expected<std::string, std::string> fetch_vertex_token(const providers::vertex::ServiceAccount& account,
                                                      std::int64_t now) {
    namespace vertex = providers::vertex;
    // The JWT is issued at `now` and expires 3600 seconds later.
    auto jwt = vertex::make_service_account_jwt(account, vertex::kCloudPlatformScope, now, now + 3600);
    if (!jwt) {
        return unexpected("vertex: JWT signing failed (" + std::string(vertex::auth_error_name(jwt.error())) +
                          ")");
    }
    // With redirects disabled, a 3xx answer arrives here and fails the status check below.
    auto response = http::request(vertex::token_request(account, *jwt));
    if (!response) {
        return unexpected("vertex: OAuth request failed: " + std::string(http::error_name(response.error())));
    }
    if (response->status < 200 || response->status > 299) {
        // The quoted body is cut to kMaxErrorBodyBytes by text::utf8_prefix and passed through
        // sanitize_utf8 before it enters the message.
        std::string body = text::sanitize_utf8(text::utf8_prefix(response->body, kMaxErrorBodyBytes)).text;
        return unexpected("vertex: OAuth token endpoint returned HTTP " + std::to_string(response->status) +
                          ": " + body);
    }
    auto token = vertex::parse_token_response(response->body);
    if (!token) {
        return unexpected("vertex: token response missing access_token (" +
                          std::string(vertex::auth_error_name(token.error())) + ")");
    }
    return std::move(*token);
}

}  // namespace vesko::query
