// Access to Anthropic models through Google Vertex AI: the service-account
// record, the RS256 JWT of the OAuth 2.0 JWT bearer grant, the token request
// and response, the model URL, and the token exchange itself.
//
// The run loop, for a "vertex" run, reads the credentials with
// google_credentials_json, parses them with parse_service_account, resolves
// region and project with resolve_location, then calls fetch_vertex_token on
// the blocking pool (it blocks on the network and on RSA signing). Every
// request goes to endpoint_url with "authorization: Bearer <token>"; after an
// HTTP 401 the same fetch runs again. No expiry is tracked.
//
// Failures are values, never exceptions. Messages begin with "vertex: " and
// never hold the JWT, the private key or a token. Apart from
// google_credentials_json, resolve_location (environment) and
// fetch_vertex_token (network), every operation is a pure function.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "model_access/http_client.hpp"
#include "base/expected.hpp"

namespace vesko::providers::vertex {

// The provider's standard OAuth token endpoint and the cloud-platform scope.
inline constexpr std::string_view kDefaultTokenUri = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view kCloudPlatformScope =
    "https://www.googleapis.com/auth/cloud-platform";
// The JWT header: "alg" RS256, then "typ" JWT.
inline constexpr std::string_view kJwtHeader = R"({"alg":"RS256","typ":"JWT"})";
inline constexpr std::string_view kJwtBearerGrantPrefix =
    "grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=";

// The fields of a service-account JSON file. The private key stays in memory
// for the run (refreshes sign new JWTs); it is never written out or logged.
struct ServiceAccount {
    std::string client_email;  // JWT issuer
    std::string private_key;   // PEM text of an RSA private key, line breaks repaired
    std::string token_uri;     // JWT audience and token request URL
    std::string project_id;    // may be empty
};

enum class AuthError : std::uint8_t {
    ok = 0,
    invalid_json = 1,   // not JSON, or the top level is not an object
    missing_field = 2,  // "client_email" or "private_key" missing or empty
    sign_failed = 3,    // the JWT could not be signed (e.g. an unreadable key)
    token_parse = 4,    // the token response has no non-empty string "access_token"
};

// "ok", "invalid_json", "missing_field", "sign_failed", "token_parse"; else "unknown".
const char* auth_error_name(AuthError e) noexcept;

// The member's text, or "" when it is missing or not a string (also when
// `object` is not an object).
std::string json_string_field(const nlohmann::json& object, const char* key);

// Every backslash followed by "n" becomes a line feed; everything else is copied.
std::string unescape_newlines(std::string_view text);

// invalid_json or missing_field on failure; an empty "token_uri" becomes
// kDefaultTokenUri.
Expected<ServiceAccount, AuthError> parse_service_account(std::string_view json_text);

// The compact claims text, keys in alphabetical order: "aud" (token_uri),
// "exp", "iat", "iss" (client_email), "scope" (kCloudPlatformScope when
// `scope` is empty).
std::string jwt_claims(const ServiceAccount& account, std::string_view scope,
                       std::int64_t issued_at, std::int64_t expires_at);

// The signed JWT, or sign_failed.
Expected<std::string, AuthError> make_service_account_jwt(const ServiceAccount& account,
                                                          std::string_view scope,
                                                          std::int64_t issued_at,
                                                          std::int64_t expires_at);

// kJwtBearerGrantPrefix followed by the JWT (base64url needs no form encoding).
std::string token_request_body(std::string_view jwt);

// POST to token_uri, form content type, the grant body, 30 s connect and total time-outs.
http::Request token_request(const ServiceAccount& account, std::string_view jwt);

// The access token, or invalid_json / token_parse.
Expected<std::string, AuthError> parse_token_response(std::string_view body);

// True for the names that may stand in the model URL's host and path:
// region [a-z0-9-]+ (empty means global), project [a-z0-9.:-]+.
bool valid_region(std::string_view region) noexcept;
bool valid_project(std::string_view project) noexcept;

// "https://<host>/v1/projects/<project>/locations/<location>/publishers/
// anthropic/models/<model>:streamRawPredict". Region empty or "global": host
// aiplatform.googleapis.com, location "global"; otherwise host
// "<region>-aiplatform.googleapis.com" and location the region. Characters of
// the model outside [A-Za-z0-9._~@-] are percent-encoded. Empty when the
// region or the project is not valid (so no outside text can change the
// host or the path the bearer token is sent to).
std::string endpoint_url(std::string_view region, std::string_view project, std::string_view model);

// Where a run's requests go.
struct Location {
    std::string region;   // never empty: "global" when nothing is configured
    std::string project;
};

// Region: `options_region`, else CLOUD_ML_REGION, else "global". Project:
// `options_project`, else the account's project_id, else
// ANTHROPIC_VERTEX_PROJECT_ID, else GOOGLE_CLOUD_PROJECT. Fails with the
// project message when none is set, or with "vertex: invalid region" /
// "vertex: invalid project id" when a value cannot be used in the URL.
Expected<Location, std::string> resolve_location(std::string_view options_region,
                                                 std::string_view options_project,
                                                 const ServiceAccount& account);

}  // namespace vesko::providers::vertex

// The run loop's two operations of the Vertex AI set-up.
namespace vesko::query {

// GOOGLE_APPLICATION_CREDENTIALS_JSON when set and not empty; else the bytes
// of the file GOOGLE_APPLICATION_CREDENTIALS names (empty when it cannot be
// read); else the empty string.
std::string google_credentials_json();

// Signs a JWT issued at `now` (expiring an hour later) and exchanges it at
// the account's token endpoint; blocks. The token, or one of the messages
// "vertex: JWT signing failed (<error>)", "vertex: OAuth request failed:
// <http error>", "vertex: OAuth token endpoint returned HTTP <status>: <body,
// at most 8192 bytes>", "vertex: token response missing access_token (<error>)".
Expected<std::string, std::string> fetch_vertex_token(const providers::vertex::ServiceAccount& account,
                                                      std::int64_t now);

}  // namespace vesko::query
