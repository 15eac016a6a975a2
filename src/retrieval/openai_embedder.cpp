/*
 * Sends one text to an OpenAI-compatible embeddings endpoint and turns the JSON reply into a
 * unit-length vector. embed_within checks its configuration and the URL policy, builds the body
 * and request, fits the time-outs to the caller's deadline, then maps transport and HTTP-status
 * outcomes to an EmbedStatus. vector_of_reply does the shape, number and dimension checks and the
 * normalisation. embed is embed_within with default limits. Each failure path writes at most one
 * warning through warn before returning an empty vector.
 */
#include "retrieval/openai_embedder.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "diagnostics/trace.hpp"
#include "mcp/url_policy.hpp"
#include "model_access/http_client.hpp"

namespace vesko::rag {

namespace {

using vesko::trace::kWarn;
constexpr std::uint32_t kConnectTimeoutMs = 10000;
constexpr std::uint32_t kTotalTimeoutMs = 30000;
constexpr std::uint64_t kMaxReplyBytes = 16u * 1024u * 1024u;

void warn(std::string_view area, std::string_view message) {
    // The level is tested first, so nothing is passed to the log when warnings are off.
    if (trace::enabled(kWarn)) trace::log(kWarn, area, message);
}

std::string_view without_trailing_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return url;
}

// The vector of a reply, or empty after the stage's warning.
std::vector<float> vector_of_reply(const std::string& body, std::int32_t dim) {
    // With allow_exceptions false, malformed JSON yields a discarded value instead of throwing;
    // that fails is_object below and ends at response_shape.
    const nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
    const nlohmann::json* embedding = nullptr;
    if (reply.is_object()) {
        const auto data = reply.find("data");
        // Only the first element of "data" is read; any further elements are ignored.
        if (data != reply.end() && data->is_array() && !data->empty() && (*data)[0].is_object()) {
            const auto found = (*data)[0].find("embedding");
            if (found != (*data)[0].end() && found->is_array()) embedding = &*found;
        }
    }
    if (embedding == nullptr) {
        warn("rag.embedding.failed", "stage=response_shape");
        return {};
    }
    std::vector<float> out;
    out.reserve(embedding->size());
    try {
        // get<float> throws on a non-numeric element, which is reported as decode_vector.
        for (const auto& element : *embedding) out.push_back(element.get<float>());
    } catch (const std::exception&) {
        warn("rag.embedding.failed", "stage=decode_vector");
        return {};
    }
    // The constructor keeps dim_ at 1 or more, so the cast is of a positive value. A reply of 1535
    // numbers against 1536 fails here.
    if (out.size() != static_cast<std::size_t>(dim)) {
        warn("rag.embedding.failed", "stage=dimension_check");
        return {};
    }
    double sum = 0;
    // Squares are summed in double to limit rounding. An all-zero vector is returned as is rather
    // than divided by zero.
    for (float v : out) sum += static_cast<double>(v) * static_cast<double>(v);
    if (sum > 0) {
        // Example: [3, 4] sums to 25, so the scale is 0.2 and the result is [0.6, 0.8].
        const float scale = static_cast<float>(1.0 / std::sqrt(sum));
        for (float& v : out) v *= scale;
    }
    return out;
}

}  // namespace

std::string embeddings_url(std::string_view base_url) {
    const std::string_view base = without_trailing_slashes(base_url);
    const bool ends_in_v1 = base.size() >= 3 && base.substr(base.size() - 3) == "/v1";
    return std::string(base) + (ends_in_v1 ? "/embeddings" : "/v1/embeddings");
}

OpenAIEmbedder::OpenAIEmbedder(std::string base_url, std::string api_key, std::string model, std::int32_t dim)
    : base_url_(std::move(base_url)), api_key_(std::move(api_key)), model_(std::move(model)), dim_(dim < 1 ? 1536 : dim) {}

std::vector<float> OpenAIEmbedder::embed(std::string_view text) const { return embed_within(text, {}).vector; }

EmbedOutcome OpenAIEmbedder::embed_within(std::string_view text, const EmbedLimits& limits) const {
    // With no base URL, no model or no text, the default outcome comes back with no request and no
    // warning.
    if (base_url_.empty() || model_.empty() || text.empty()) return {};
    const std::string_view base = without_trailing_slashes(base_url_);
    if (mcp_client::is_blocked_url(base, mcp_client::UrlPolicy{true, true})) {
        warn("rag.embedding.rejected", "reason=url_policy");
        return {{}, EmbedStatus::failed};
    }

    nlohmann::json body = nlohmann::json::object();
    body["input"] = std::string(text);
    body["model"] = model_;

    http::Request req;
    req.method = "POST";
    req.url = embeddings_url(base);
    // Strict: text that is not UTF-8 throws here, before anything is sent.
    req.body = body.dump();
    req.headers.emplace_back("content-type", "application/json");
    if (!api_key_.empty()) req.headers.emplace_back("authorization", "Bearer " + api_key_);
    std::uint32_t total_ms = kTotalTimeoutMs;
    // time_point::max() marks "no deadline"; only a real deadline narrows the 30 s total.
    if (limits.deadline != std::chrono::steady_clock::time_point::max()) {
        const auto left = limits.deadline - std::chrono::steady_clock::now();
        // A deadline already passed returns timed_out at once, with nothing sent and no warning.
        if (left <= std::chrono::steady_clock::duration::zero()) return {{}, EmbedStatus::timed_out};
        // Rounded up, so the exchange never gives up before the deadline.
        const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        // Example: 12.3 ms left becomes 13 ms, and 45 s left stays at 30000. Taking the minimum in
        // int64 before the cast keeps the value within uint32.
        total_ms = static_cast<std::uint32_t>(std::min<std::int64_t>(total_ms, left_ms));
    }
    // The connect limit never exceeds the total: with 4000 ms left, both become 4000.
    req.connect_timeout_ms = std::min(kConnectTimeoutMs, total_ms);
    req.timeout_ms = total_ms;
    req.max_response_bytes = kMaxReplyBytes;
    req.cancel = limits.cancel;

    const auto reply = http::request(req);
    if (!reply) {
        warn("rag.embedding.failed", "stage=transport");
        // Only a time-out or a caller abort counts as timed_out, so callers can tell running out
        // of time apart from a broken exchange.
        const bool out_of_time = reply.error() == http::Error::timeout || reply.error() == http::Error::aborted_by_caller;
        return {{}, out_of_time ? EmbedStatus::timed_out : EmbedStatus::failed};
    }
    if (reply->status < 200 || reply->status > 299) {
        warn("rag.embedding.failed", "stage=http_status");
        return {{}, EmbedStatus::failed};
    }
    std::vector<float> vector = vector_of_reply(reply->body, dim_);
    // vector_of_reply returns empty on each check it fails, so emptiness alone marks failure here.
    const EmbedStatus status = vector.empty() ? EmbedStatus::failed : EmbedStatus::answered;
    return {std::move(vector), status};
}

}  // namespace vesko::rag
