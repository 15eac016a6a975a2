/*
 * Resolves model transports and provider settings. A fixed six-row table is scanned in order by
 * find, and each per-name query answers from the matching row or falls back to a default when no
 * row matches. Provider resolution works in stages. It picks a name from the flag, then
 * VESKO_PROVIDER, then which keys are set. It validates that name against the table and fills key,
 * base URL and model through one of three fill helpers, reading only through the caller's lookup.
 * It then strips request paths from the base URL. With require, it reports the first empty field
 * among key, base URL and model.
 */
#include "model_access/transport.hpp"

#include <array>
#include <cstdlib>
#include <initializer_list>
#include <utility>

namespace vesko::model_transport {
namespace {

// Row order is the order of find and known_names. "openai" is an alias that shares "openai-chat"
// as its canonical name. The three rows with requires_api_key false are local-llm, bedrock and
// vertex.
constexpr std::array<TransportInfo, 6> kTable{{
    {"anthropic", TransportKind::anthropic, "anthropic", "/v1/messages", true},
    {"openai-chat", TransportKind::openai_compatible, "openai-chat", "/v1/chat/completions", true},
    {"openai", TransportKind::openai_compatible, "openai-chat", "/v1/chat/completions", true},
    {"local-llm", TransportKind::openai_compatible, "openai-chat", "/v1/chat/completions", false},
    {"bedrock", TransportKind::bedrock, "bedrock", "/v1/messages", false},
    {"vertex", TransportKind::vertex, "vertex", "/v1/messages", false},
}};

void trim_trailing(std::string& text, std::string_view chars) {
    while (!text.empty() && chars.find(text.back()) != std::string_view::npos) text.pop_back();
}

}  // namespace

std::span<const TransportInfo> transport_table() noexcept { return kTable; }

// Linear scan with exact, case-sensitive comparison; the first matching row wins.
const TransportInfo* find(std::string_view name) noexcept {
    for (const TransportInfo& row : kTable) {
        if (row.name == name) return &row;
    }
    return nullptr;
}

bool is_known(std::string_view name) noexcept { return find(name) != nullptr; }

std::string_view endpoint_path(std::string_view name) noexcept {
    const TransportInfo* row = find(name);
    return row != nullptr ? row->request_path : std::string_view("/v1/messages");
}

std::string canonical_name(std::string_view name) {
    const TransportInfo* row = find(name);
    return std::string(row != nullptr ? row->canonical_name : name);
}

// An unknown name counts as needing a key.
bool requires_api_key(std::string_view name) noexcept {
    const TransportInfo* row = find(name);
    return row == nullptr || row->requires_api_key;
}

// Unknown names count as Anthropic-native, while the three predicates below answer false for them.
bool is_anthropic_native(std::string_view name) noexcept {
    const TransportInfo* row = find(name);
    return row == nullptr || row->kind == TransportKind::anthropic;
}

bool is_openai_compatible(std::string_view name) noexcept {
    const TransportInfo* row = find(name);
    return row != nullptr && row->kind == TransportKind::openai_compatible;
}

bool is_bedrock(std::string_view name) noexcept {
    const TransportInfo* row = find(name);
    return row != nullptr && row->kind == TransportKind::bedrock;
}

bool is_vertex(std::string_view name) noexcept {
    const TransportInfo* row = find(name);
    return row != nullptr && row->kind == TransportKind::vertex;
}

// For the current table: "anthropic|openai-chat|openai|local-llm|bedrock|vertex".
std::string known_names() {
    std::string out;
    for (const TransportInfo& row : kTable) {
        if (!out.empty()) out += '|';
        out += row.name;
    }
    return out;
}

std::string strip_endpoint_path(std::string_view url, bool openai) {
    std::string out(url);
    trim_trailing(out, "/ ");
    const std::string_view suffix = openai ? "/v1/chat/completions" : "/v1/messages";
    if (out.ends_with(suffix)) out.resize(out.size() - suffix.size());
    if (openai && out.size() > 2 && out.ends_with("/v1")) out.resize(out.size() - 3);
    trim_trailing(out, "/");
    return out;
}

}  // namespace vesko::model_transport

namespace vesko::model_profiles {
namespace {

// The first non-empty value among the variables `names`, and the index of the
// variable it came from (-1 when all are empty).
std::pair<std::string, int> first_set(const LookupFn& lookup,
                                      std::initializer_list<std::string_view> names) {
    // The index is the position in `names`, which fill_openai uses to tell whether the user named
    // an endpoint at all.
    int index = 0;
    for (std::string_view name : names) {
        std::string value = lookup_env(lookup, name);
        if (!value.empty()) return {std::move(value), index};
        ++index;
    }
    return {std::string(), -1};
}

// `source` is written on every path. Auto-detection picks "openai-chat" only when OPENAI_API_KEY
// is set and ANTHROPIC_API_KEY is not; both keys set, or neither, gives "anthropic".
std::string choose_provider(const LookupFn& lookup, std::string_view flag, std::string& source) {
    if (!flag.empty()) {
        source = "flag";
        return std::string(flag);
    }
    std::string from_env = lookup_env(lookup, "VESKO_PROVIDER");
    if (!from_env.empty()) {
        source = "env";
        return from_env;
    }
    source = "auto";
    if (lookup_env(lookup, "OPENAI_API_KEY").empty() ||
        !lookup_env(lookup, "ANTHROPIC_API_KEY").empty()) {
        return "anthropic";
    }
    return "openai-chat";
}

// The key falls back to the literal "local", so the require check passes for a server that takes
// no key. The model falls back to the flag, then LOCAL_LLM_MODEL, then "local-model".
void fill_local_llm(const LookupFn& lookup, std::string_view model, ProviderSelection& sel) {
    sel.api_key = lookup_env(lookup, "LOCAL_LLM_API_KEY");
    if (sel.api_key.empty()) sel.api_key = "local";
    sel.base_url = lookup_env(lookup, "LOCAL_LLM_BASE_URL");
    if (sel.base_url.empty()) sel.base_url = std::string(kLocalLlmDefaultBaseUrl);
    sel.model = std::string(model);
    if (sel.model.empty()) sel.model = lookup_env(lookup, "LOCAL_LLM_MODEL");
    if (sel.model.empty()) sel.model = "local-model";
}

void fill_openai(const LookupFn& lookup, std::string_view model, ProviderSelection& sel) {
    // `base_from` is 0 for OPENAI_BASE_URL, 1 for ANTHROPIC_BASE_URL and -1 when neither is set.
    auto [base_url, base_from] = first_set(lookup, {"OPENAI_BASE_URL", "ANTHROPIC_BASE_URL"});
    const bool user_chose_endpoint = base_from >= 0;
    sel.base_url = user_chose_endpoint ? std::move(base_url) : std::string(kOpenAiDefaultBaseUrl);
    sel.api_key = lookup_env(lookup, "OPENAI_API_KEY");
    // An Anthropic key goes only to an endpoint the user named, never to the
    // public OpenAI service.
    if (sel.api_key.empty() && user_chose_endpoint) {
        sel.api_key = lookup_env(lookup, "ANTHROPIC_API_KEY");
    }
    sel.model = std::string(model);
    // The model may stay empty here; resolve_from_env reports that only under require.
    if (sel.model.empty()) sel.model = first_set(lookup, {"OPENAI_MODEL", "ANTHROPIC_MODEL"}).first;
}

// Used for anthropic, bedrock and vertex. It sets no defaults, so an unset ANTHROPIC_BASE_URL
// leaves the base URL empty.
void fill_anthropic_family(const LookupFn& lookup, std::string_view model, ProviderSelection& sel) {
    sel.api_key = lookup_env(lookup, "ANTHROPIC_API_KEY");
    sel.base_url = lookup_env(lookup, "ANTHROPIC_BASE_URL");
    sel.model = std::string(model);
    if (sel.model.empty()) sel.model = lookup_env(lookup, "ANTHROPIC_MODEL");
}

// Turns provider_source into the origin the user can act on, for the error suffix.
std::string selected_by(const std::string& source) {
    if (source == "flag") return "--provider";
    if (source == "env") return "VESKO_PROVIDER";
    return "auto-detect";
}

}  // namespace

std::string lookup_env(const LookupFn& lookup, std::string_view name) {
    if (!lookup) return std::string();
    return lookup(name);
}

// The name is copied into a std::string because a string_view need not be NUL-terminated, which
// getenv requires.
LookupFn process_env_lookup() {
    return [](std::string_view name) -> std::string {
        const char* value = std::getenv(std::string(name).c_str());
        return value != nullptr ? std::string(value) : std::string();
    };
}

ProviderSelection resolve_from_env(const LookupFn& lookup, std::string_view provider,
                                   std::string_view model, bool require) {
    namespace mt = vesko::model_transport;
    ProviderSelection sel;
    // An unknown name returns with ok false and `provider` empty, but provider_source already set.
    const std::string name = choose_provider(lookup, provider, sel.provider_source);
    const mt::TransportInfo* row = mt::find(name);
    if (row == nullptr) {
        sel.ok = false;
        sel.error = "unknown provider '" + name + "' (expected " + mt::known_names() + ")";
        return sel;
    }
    sel.provider = std::string(row->canonical_name);
    // Decides both which suffix strip_endpoint_path removes and which variable names the errors
    // mention.
    const bool openai = row->kind == mt::TransportKind::openai_compatible;
    // Dispatch uses the name as given, not the canonical one, so both "openai" and "openai-chat"
    // reach fill_openai.
    if (name == "local-llm") {
        fill_local_llm(lookup, model, sel);
    } else if (name == "openai-chat" || name == "openai") {
        fill_openai(lookup, model, sel);
    } else {
        fill_anthropic_family(lookup, model, sel);
    }
    // The default URLs carry no path, so stripping leaves them unchanged.
    sel.base_url = mt::strip_endpoint_path(sel.base_url, openai);
    // Without `require`, the selection is ok even when key, base URL or model is empty.
    if (!require) {
        sel.ok = true;
        return sel;
    }
    const std::string suffix =
        " [provider " + sel.provider + ", selected by " + selected_by(sel.provider_source) + "]";
    sel.ok = false;
    // Checks run in the order key, base URL, model, and only the first gap is reported. For
    // example, a missing key and a missing model yields only the key message.
    if (sel.api_key.empty()) {
        sel.error =
            "no API key: set OPENAI_API_KEY (OpenAI-compatible endpoint) or ANTHROPIC_API_KEY "
            "(Anthropic endpoint) in the environment or .env.local; run vesko --auth-status to see "
            "what is configured" +
            suffix;
    } else if (sel.base_url.empty()) {
        // The non-OpenAI message also points to the OpenAI-compatible variables as an alternative
        // route.
        sel.error = openai ? "OPENAI_BASE_URL is required for provider " + sel.provider +
                                 " (env or .env.local)" + suffix
                           : "ANTHROPIC_BASE_URL is required for provider " + sel.provider +
                                 " (env or .env.local); for an OpenAI-compatible endpoint set "
                                 "OPENAI_API_KEY and OPENAI_BASE_URL instead" +
                                 suffix;
    } else if (sel.model.empty()) {
        sel.error = std::string(openai ? "OPENAI_MODEL" : "ANTHROPIC_MODEL") +
                    " is required for provider " + sel.provider + " (env, .env.local, or --model)" +
                    suffix;
    } else {
        sel.ok = true;
    }
    return sel;
}

}  // namespace vesko::model_profiles
