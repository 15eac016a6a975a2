// The transports through which the system reaches a model, and the choice of
// provider, base URL, key and model from the command line and the environment.
//
// The transport table is fixed; lookups scan it in order and compare names
// exactly (case-sensitively). Every function here is pure, never throws and may
// run on any thread. Provider selection holds an API key in memory only: nothing
// here writes it to a file, a trace record or an error text.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace vesko::model_transport {

enum class TransportKind : std::int32_t {
    anthropic = 0,
    openai_compatible = 1,
    bedrock = 2,
    vertex = 3,
};

// One row of the transport table.
struct TransportInfo {
    std::string_view name;
    TransportKind kind;
    std::string_view canonical_name;
    std::string_view request_path;
    bool requires_api_key;
};

// The whole table, in lookup order.
std::span<const TransportInfo> transport_table() noexcept;

// The row named `name`, or nullptr.
const TransportInfo* find(std::string_view name) noexcept;
bool is_known(std::string_view name) noexcept;

// For a name outside the table: "/v1/messages", the name itself, true, true,
// false, false, false.
std::string_view endpoint_path(std::string_view name) noexcept;
std::string canonical_name(std::string_view name);
bool requires_api_key(std::string_view name) noexcept;
bool is_anthropic_native(std::string_view name) noexcept;
bool is_openai_compatible(std::string_view name) noexcept;
bool is_bedrock(std::string_view name) noexcept;
bool is_vertex(std::string_view name) noexcept;

// Every name of the table, in order, joined by "|".
std::string known_names();

// The base URL trimmed to the root the request builders extend: trailing '/'
// and ' ' removed, then one request-path suffix ("/v1/chat/completions" when
// `openai`, else "/v1/messages"), then for `openai` a final "/v1", then
// trailing '/'.
std::string strip_endpoint_path(std::string_view url, bool openai);

}  // namespace vesko::model_transport

namespace vesko::model_profiles {

// Maps a variable name to its value; an empty value counts as not set. An
// empty function answers every name with "".
using LookupFn = std::function<std::string(std::string_view)>;

// `lookup(name)`, or "" when `lookup` is empty.
std::string lookup_env(const LookupFn& lookup, std::string_view name);

// A lookup over the process environment (read at each call).
LookupFn process_env_lookup();

// The public base URL of the OpenAI service (no path), the default of the
// OpenAI-compatible transports.
inline constexpr std::string_view kOpenAiDefaultBaseUrl = "https://api.openai.com";
// The default base URL of a local model server.
inline constexpr std::string_view kLocalLlmDefaultBaseUrl = "http://127.0.0.1:8080";

// The outcome of provider selection.
struct ProviderSelection {
    std::string provider;         // canonical transport name
    std::string base_url;
    std::string api_key;          // secret: kept in memory only
    std::string model;
    bool ok = false;
    std::string error;            // empty when ok; never holds the key
    std::string provider_source;  // "flag", "env" or "auto"
};

// Chooses the provider from `provider` (a --provider flag), else VESKO_PROVIDER,
// else by which key is set; fills key, base URL and model from the variables of
// that provider, with `model` (a --model flag) first. With `require`, a missing
// key, base URL or model fails with a text that names the variable to set.
//
// For the OpenAI-compatible names, ANTHROPIC_API_KEY stands in for a missing
// OPENAI_API_KEY only when the base URL came from OPENAI_BASE_URL or
// ANTHROPIC_BASE_URL (a gateway the user chose): an Anthropic key is never
// sent to the public OpenAI endpoint.
ProviderSelection resolve_from_env(const LookupFn& lookup, std::string_view provider,
                                   std::string_view model, bool require);

}  // namespace vesko::model_profiles
