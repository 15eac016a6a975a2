// Provider routing: turns the Messages request body of one model turn into
// the HTTP request of the active transport (the Anthropic API directly, an
// OpenAI-compatible chat-completions endpoint, AWS Bedrock with SigV4, or
// Google Vertex AI with a bearer token), and maps the error names that
// providers put into error events to HTTP statuses for the retry decision.
//
// The model turn fills one ProviderRequestInputs with references to the
// state it holds and calls build_provider_request at the start of a turn and
// again after a Vertex AI token refresh or a failover; since the record holds
// references, a rebuild sees the new model or token. The build only fills
// the request; nothing is sent, nothing blocks, nothing is logged (keys and
// tokens never leave the request).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "model_access/http_client.hpp"

namespace vesko::query {

struct SessionOptions;

// The held inputs of one build: references to the run's and the turn's
// state (RunState and the turn's body and request), so a rebuild after a
// token refresh or a failover sees the new token or model. Everything but
// `request` is read only. Fill it with designated initialisers, e.g.
//   ProviderRequestInputs in{.request = req, .body = body, .model = state.model,
//       .options = state.options, .is_bedrock = state.is_bedrock, ...,
//       .aws_region = state.aws_region, ..., .vertex_access_token =
//       state.vertex.access_token, .url = state.url};
// A member of a request body given as its JSON text.
struct RawMember {
    std::string_view name;
    std::string_view json_text;
};

// The compact JSON text of the object `body` with the `raw` members added
// (one of the body's own members of the same name gives way): exactly the
// bytes text::safe_json_dump gives for the object holding those values, so
// large members serialised once are not copied into a value and dumped again.
// A body that is no object is dumped without them.
std::string dump_body(const nlohmann::json& body, const std::vector<RawMember>& raw);

struct ProviderRequestInputs {
    http::Request& request;          // filled: url, body, headers, raw_stream
    const nlohmann::json& body;      // the Messages body (a JSON object)
    const std::string& model;        // Bedrock path, Vertex AI URL
    const SessionOptions& options;   // api_key and the extra headers
    bool is_bedrock = false;         // none of the three: the Anthropic API
    bool is_vertex = false;
    bool is_openai_compatible = false;
    const std::string& aws_region;   // Bedrock endpoint and signature
    const std::string& aws_access_key_id;
    const std::string& aws_secret_access_key;
    const std::string& aws_session_token;  // empty unless the credentials are temporary
    const std::string& vertex_region;
    const std::string& vertex_project;
    const std::string& vertex_access_token;
    const std::string& url;          // Anthropic and OpenAI-compatible request URL
    // Members of the body given as JSON text (the conversation and the tools
    // of a turn); null when `body` holds everything.
    const std::vector<RawMember>* raw_members = nullptr;
};

// Fills the request for the chosen transport. False when it cannot be built:
// the Bedrock signer refused (empty key id or secret), the chat-completions
// translation failed, or a region, project or model name cannot be placed in
// the URL safely. A failed build leaves the request partly filled; do not
// send it.
bool build_provider_request(const ProviderRequestInputs& in);
// The same with the signing time given (the plain form uses the current time).
bool build_provider_request(const ProviderRequestInputs& in, std::chrono::system_clock::time_point now);

// "https://bedrock-runtime.<region>.amazonaws.com/model/<model>/invoke-with-response-stream"
// (".amazonaws.com.cn" for the China regions). The model keeps ":" and every
// other character allowed in a path segment; characters that would change the
// URL's structure ("/", "?", "#", "%", spaces, controls, non-ASCII) are
// percent-encoded. Empty when the region is not [a-z0-9-]+ or the model is empty.
std::string bedrock_stream_url(std::string_view region, std::string_view model);

// UTC time as SigV4 writes it: "%Y%m%dT%H%M%SZ".
std::string amz_timestamp(std::chrono::system_clock::time_point t);

// The HTTP status of an error type or code name (exact, case-sensitive), or 0.
std::int32_t status_for_error_name(std::string_view name) noexcept;

// The HTTP status of the error object of an error event (500 when nothing
// better is known).
std::int32_t status_of_error(const nlohmann::json& error) noexcept;

}  // namespace vesko::query
