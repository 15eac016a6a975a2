/*
 * Turns one model turn's Messages body into the HTTP request of one of four transports, and maps
 * provider error names and codes to HTTP statuses. build_provider_request resets the request, then
 * either hands Bedrock to build_bedrock or fills the URL, body and key headers itself and appends
 * the option headers. build_bedrock builds the URL, the platform body and the SigV4-signed
 * headers. Bodies with raw members are written by dump_body, which merges pre-serialised member
 * text into the object's sorted members without parsing it. status_of_error tries
 * status_for_error_name first, falls back to numeric codes and otherwise answers 500.
 */
#include "query/provider_request.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "model_access/openai_request.hpp"
#include "model_access/vertex.hpp"
#include "base/crypto.hpp"
#include "base/text.hpp"
#include "model_access/session_options.hpp"

namespace vesko::query {
namespace {

constexpr std::string_view kBedrockVersion = "bedrock-2023-05-31";
constexpr std::string_view kVertexVersion = "vertex-2023-10-16";
constexpr std::string_view kAnthropicVersion = "2023-06-01";

// The region becomes part of the host name, so only lowercase letters, digits and hyphens pass. An
// empty region, or one with a dot, slash or uppercase letter, yields false, and the URL stays
// empty.
bool is_region_name(std::string_view region) noexcept {
    if (region.empty()) return false;
    for (char c : region) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Bytes a model name may carry into the path as they are: the unreserved
// characters plus ":" and "@" (Bedrock model ids hold ":" in their version).
bool keeps_in_path(unsigned char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~' || c == ':' || c == '@';
}

// The body of the inputs as compact JSON text, its raw members included.
std::string body_text(const ProviderRequestInputs& in, const nlohmann::json& body) {
    // Without raw members the plain dump is used; with them, dump_body writes their text in place
    // of members of the same name.
    if (in.raw_members == nullptr) return text::safe_json_dump(body, -1);
    return dump_body(body, *in.raw_members);
}

// The Bedrock and Vertex AI bodies: the Messages body without the members
// the URL already names, plus the platform's API version. Empty when the
// body is not an object.
std::optional<std::string> platform_body(const ProviderRequestInputs& in, std::string_view version) {
    if (!in.body.is_object()) return std::nullopt;
    // Works on a copy, so the caller's body stays unchanged for a later rebuild; erasing a member
    // that is absent does nothing.
    nlohmann::json copy = in.body;
    copy.erase("model");
    copy.erase("stream");
    copy["anthropic_version"] = version;
    return body_text(in, copy);
}

bool build_bedrock(const ProviderRequestInputs& in, std::chrono::system_clock::time_point now) {
    http::Request& req = in.request;
    // An empty URL means the region or model was refused, and nothing gets signed for it.
    req.url = bedrock_stream_url(in.aws_region, in.model);
    if (req.url.empty()) return false;
    auto body = platform_body(in, kBedrockVersion);
    if (!body) return false;
    req.body = std::move(*body);
    // The reply is AWS event-stream frames, not Server-Sent Events.
    req.raw_stream = true;

    crypto::SigV4Request sig;
    sig.method = "POST";
    sig.url = req.url;
    sig.region = in.aws_region;
    sig.service = "bedrock";
    sig.access_key_id = in.aws_access_key_id;
    sig.secret_access_key = in.aws_secret_access_key;
    sig.session_token = in.aws_session_token;
    sig.headers = {{"content-type", "application/json"}};
    // The payload is the exact body text that goes out, because SigV4 hashes it; changing req.body
    // after signing would break the signature.
    sig.payload = req.body;
    sig.amz_date = amz_timestamp(now);
    auto signed_headers = crypto::sigv4_sign(sig);
    // A missing or empty header set means the signer refused, and the request is reported as not
    // buildable.
    if (!signed_headers || signed_headers->empty()) return false;
    // Exactly what was signed; the extra headers of the options are not sent
    // (an unsigned header would only risk the signature).
    req.headers = std::move(*signed_headers);
    return true;
}

}  // namespace

namespace {

// The JSON text of a member name: plain printable ASCII needs no escapes.
std::string key_text(std::string_view key) {
    for (char c : key) {
        const auto b = static_cast<unsigned char>(c);
        // Any control byte, byte 0x7F or above, quote or backslash sends the whole name through
        // the JSON dumper. Otherwise the name is only wrapped in quotes, which is the text the
        // dumper gives for such a name.
        if (b < 0x20 || b >= 0x7F || c == '"' || c == '\\') return text::safe_json_dump(nlohmann::json(key), -1);
    }
    std::string out;
    out.reserve(key.size() + 2);
    out += '"';
    out += key;
    out += '"';
    return out;
}

}  // namespace

std::string dump_body(const nlohmann::json& body, const std::vector<RawMember>& raw) {
    if (!body.is_object()) return text::safe_json_dump(body, -1);
    // Pointers are sorted rather than the vector itself, so the caller's raw list keeps its order.
    std::vector<const RawMember*> order;
    order.reserve(raw.size());
    for (const RawMember& m : raw) order.push_back(&m);
    // The object's own members come in the order of its map: by name.
    std::sort(order.begin(), order.end(),
              [](const RawMember* a, const RawMember* b) { return a->name < b->name; });
    std::string out = "{";
    bool first = true;
    auto member = [&out, &first](std::string_view name_text, std::string_view value_text) {
        if (!first) out += ',';
        first = false;
        out += name_text;
        out += ':';
        out += value_text;
    };
    auto raw_member = [&member](const RawMember& m) {
        member(key_text(m.name), m.json_text);
    };
    // next walks the sorted raw members alongside the body's keys, as in a merge: raw names below
    // the current key are written first, and an equal name replaces the body's member. Example:
    // body keys a, m, z with raw names m, b give a, b, m (raw text), z.
    std::size_t next = 0;
    for (const auto& [key, value] : body.items()) {
        while (next < order.size() && order[next]->name < key) raw_member(*order[next++]);
        if (next < order.size() && order[next]->name == key) continue;  // replaced by the raw member
        member(key_text(key), text::safe_json_dump(value, -1));
    }
    while (next < order.size()) raw_member(*order[next++]);
    out += '}';
    return out;
}

std::string amz_timestamp(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // Flooring to whole seconds and then to days splits the instant into a UTC calendar date and a
    // time of day. These are printed as a four-digit year followed by two-digit fields.
    const auto secs = floor<seconds>(t);
    const auto day = floor<days>(secs);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> hms{secs - day};
    char out[32];
    std::snprintf(out, sizeof out, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return out;
}

std::string bedrock_stream_url(std::string_view region, std::string_view model) {
    if (!is_region_name(region) || model.empty()) return {};
    // A region beginning with "cn-" takes the China domain; every other accepted region takes the
    // global one.
    const bool china = region.substr(0, 3) == "cn-";
    std::string url = "https://bedrock-runtime.";
    url += region;
    url += china ? ".amazonaws.com.cn" : ".amazonaws.com";
    url += "/model/";
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Each byte outside keeps_in_path becomes %XX with uppercase hex digits, so a multibyte UTF-8
    // character gives one escape per byte; "/" (0x2F), for example, becomes "%2F".
    for (char ch : model) {
        const auto c = static_cast<unsigned char>(ch);
        if (keeps_in_path(c)) {
            url.push_back(ch);
        } else {
            url.push_back('%');
            url.push_back(kHex[c >> 4]);
            url.push_back(kHex[c & 0xF]);
        }
    }
    url += "/invoke-with-response-stream";
    return url;
}

bool build_provider_request(const ProviderRequestInputs& in) {
    return build_provider_request(in, std::chrono::system_clock::now());
}

bool build_provider_request(const ProviderRequestInputs& in, std::chrono::system_clock::time_point now) {
    http::Request& req = in.request;
    // Clearing the headers and the stream flag first lets a rebuild after a failover start clean.
    // Headers or the raw-stream mode of the previous transport are not carried over.
    req.headers.clear();
    req.raw_stream = false;

    // Bedrock returns here, before the content-type header and the option headers, because its
    // whole header set comes from the signer.
    if (in.is_bedrock) return build_bedrock(in, now);

    req.headers.emplace_back("content-type", "application/json");
    if (in.is_vertex) {
        // The URL is empty when the region or project cannot stand in a host
        // or path; the bearer token must not go anywhere else.
        req.url = providers::vertex::endpoint_url(in.vertex_region, in.vertex_project, in.model);
        if (req.url.empty()) return false;
        auto body = platform_body(in, kVertexVersion);
        if (!body) return false;
        req.body = std::move(*body);
        req.headers.emplace_back("authorization", "Bearer " + in.vertex_access_token);
    } else if (in.is_openai_compatible) {
        req.url = in.url;
        // The chat-completions body is derived from the Messages body text, raw members included;
        // a failed translation fails the build.
        auto chat = providers::openai::build_chat_request(body_text(in, in.body));
        if (!chat) return false;
        req.body = std::move(*chat);
        req.headers.emplace_back("authorization", "Bearer " + in.options.api_key);
    } else {
        req.url = in.url;
        req.body = body_text(in, in.body);
        req.headers.emplace_back("x-api-key", in.options.api_key);
        req.headers.emplace_back("authorization", "Bearer " + in.options.api_key);
        req.headers.emplace_back("anthropic-version", std::string(kAnthropicVersion));
    }
    // Option headers are appended after the transport's own headers, not merged with them; entries
    // with an empty name or value are skipped.
    for (const auto& [name, value] : in.options.headers) {
        if (!name.empty() && !value.empty()) req.headers.emplace_back(name, value);
    }
    return true;
}

std::int32_t status_for_error_name(std::string_view name) noexcept {
    struct Entry {
        std::string_view name;
        std::int32_t status;
    };
    static constexpr Entry kTable[] = {
        {"rate_limit_error", 429},      {"rate_limit_exceeded", 429},
        {"rate_limited", 429},          {"overloaded_error", 529},
        {"overloaded", 529},            {"api_error", 500},
        {"server_error", 500},          {"internal_error", 500},
        {"internal_server_error", 500}, {"bad_gateway", 502},
        {"service_unavailable", 503},   {"gateway_timeout", 504},
        {"timeout_error", 408},         {"request_timeout", 408},
        {"timeout", 408},               {"authentication_error", 401},
        {"invalid_api_key", 401},       {"unauthorized", 401},
        {"permission_error", 403},      {"forbidden", 403},
        {"not_found_error", 404},       {"model_not_found", 404},
        {"not_found", 404},             {"invalid_request_error", 400},
        {"invalid_request", 400},       {"bad_request", 400},
        {"context_length_exceeded", 400}, {"insufficient_quota", 402},
        {"billing_error", 402},         {"payment_required", 402},
    };
    // An empty name returns 0 without scanning; otherwise the table is searched linearly for an
    // exact match.
    if (name.empty()) return 0;
    for (const Entry& e : kTable) {
        if (e.name == name) return e.status;
    }
    return 0;
}

std::int32_t status_of_error(const nlohmann::json& error) noexcept {
    // A non-object error gives 500. The type member is tried first, so a known type name wins even
    // when code holds a status.
    if (!error.is_object()) return 500;
    auto type = error.find("type");
    if (type != error.end() && type->is_string()) {
        std::int32_t s = status_for_error_name(type->get_ref<const std::string&>());
        if (s != 0) return s;
    }
    auto code = error.find("code");
    if (code == error.end()) return 500;
    if (code->is_number_integer()) {
        // Unsigned and signed integers alike; anything outside 400..599 is 500.
        if (code->is_number_unsigned()) {
            auto v = code->get<std::uint64_t>();
            return v >= 400 && v <= 599 ? static_cast<std::int32_t>(v) : 500;
        }
        auto v = code->get<std::int64_t>();
        return v >= 400 && v <= 599 ? static_cast<std::int32_t>(v) : 500;
    }
    // A string code is looked up as a name first, then read as exactly three digits. "503" gives
    // 503; "5xx" and "50" give 500; "200" passes the digit check but falls outside 400..599, so it
    // also gives 500.
    if (!code->is_string()) return 500;
    const std::string& text = code->get_ref<const std::string&>();
    std::int32_t named = status_for_error_name(text);
    if (named != 0) return named;
    if (text.size() != 3) return 500;
    std::int32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 500;
        value = value * 10 + (c - '0');
    }
    return value >= 400 && value <= 599 ? value : 500;
}

}  // namespace vesko::query
