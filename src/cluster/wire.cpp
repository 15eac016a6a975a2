/*
 * Encodes tasks, derives attempt time limits, decodes worker task and health replies, and builds
 * reply lines and header values for the worker protocol. Decoding clamps JSON numbers into 32 bits
 * and rejects bodies nested deeper than text::kMaxJsonNesting before parsing. Every function is a
 * pure transformation of its arguments.
 */
#include "cluster/wire.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "base/text.hpp"

namespace vesko::cluster::wire {

namespace {

// Turns a JSON float into an int32: NaN gives 0, out-of-range values saturate, and values in range
// truncate, so 3.9 gives 3 and -2.5 gives -2.
std::int32_t clamp_to_int32(double v) noexcept {
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);  // truncates toward zero
}

// Used for products computed in 64 bits; for example, 100000 × 100000 = 10^10 saturates to
// 2147483647.
std::int32_t saturate(std::int64_t v) noexcept {
    if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

// A JSON integer (signed or unsigned), held within 32 bits.
std::int32_t clamp_integer(const Json& v) noexcept {
    // Unsigned JSON integers are read as uint64 first, because reading them as int64 could wrap
    // values above the int64 range.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                   ? std::numeric_limits<std::int32_t>::max()
                   : static_cast<std::int32_t>(u);
    }
    return saturate(v.get<std::int64_t>());
}

}  // namespace

std::string encode_task(const TaskSpec& task) { return task_to_json(task).dump(); }

std::uint32_t task_time_limit_ms(const TaskSpec& task, std::int32_t fallback_ms) {
    // Positive limits fit in uint32 unchanged. For example, timeout_ms 0 with fallback 5000 gives
    // 5000, and both at or below zero give 600000.
    if (task.timeout_ms > 0) return static_cast<std::uint32_t>(task.timeout_ms);
    if (fallback_ms > 0) return static_cast<std::uint32_t>(fallback_ms);
    return static_cast<std::uint32_t>(kDefaultTaskTimeoutMs);
}

std::string decode_reply(std::string_view body, TaskResult& result) {
    try {
        // Copying or printing a value recurses once per level: a deeper reply
        // would overflow the stack of the thread that reads it.
        if (text::json_nesting_depth(body) > text::kMaxJsonNesting)
            throw std::runtime_error("reply nested deeper than " + std::to_string(text::kMaxJsonNesting) + " levels");
        // The depth check above runs before this parse.
        const Json reply = Json::parse(body);
        const auto fields = reply.get<Json::object_t>();  // throws "type must be object" for other values
        const auto ok = fields.find("ok");
        // A missing "ok" means failure. A non-boolean "ok" throws, and the catch below reports it.
        result.ok = ok != fields.end() && ok->second.get<bool>();
        const auto output = fields.find("output");
        // For example, the body {"ok":true} gives ok true, output {} and error "".
        result.output = output != fields.end() ? output->second : Json::object();
        const auto error = fields.find("error");
        result.error = error != fields.end() ? error->second.get<std::string>() : std::string();
        return {};
    } catch (const std::exception& e) {
        result.ok = false;
        // On failure, output is set to null even if fields were assigned before the throw.
        result.output = nullptr;
        return e.what();
    }
}

void read_health_reply(std::string_view body, NodeHealth& health) {
    // Each failure returns and leaves `health` as the caller set it; fields already read stay
    // written.
    if (text::json_nesting_depth(body) > text::kMaxJsonNesting) return;
    const Json reply = Json::parse(body, nullptr, false);
    if (!reply.is_object()) return;
    if (const auto it = reply.find("in_flight"); it != reply.end()) {
        if (it->is_number_integer()) health.in_flight = clamp_integer(*it);
        else if (it->is_number_float()) health.in_flight = clamp_to_int32(it->get<double>());
        else return;
    }
    if (const auto it = reply.find("load"); it != reply.end()) {
        if (!it->is_number()) return;
        health.load = it->get<double>();
    }
    // A non-integer "capacity" is skipped instead of ending the read, but it is the last field
    // anyway.
    if (const auto it = reply.find("capacity"); it != reply.end() && it->is_number_integer())
        health.capacity = clamp_integer(*it);
}

std::string reply_line(bool ok, const Json& output, std::string_view error) {
    // The line is built by hand so the keys always appear in the order ok, output, error.
    std::string line = ok ? "{\"ok\":true,\"output\":" : "{\"ok\":false,\"output\":";
    line += text::safe_json_dump(output);
    line += ",\"error\":";
    line += text::safe_json_dump(Json(text::sanitize_utf8(error).text));
    line += "}\n";
    return line;
}

std::int32_t node_capacity(const NodeSpec& node) noexcept {
    // Both factors are widened before multiplying, so the product cannot overflow before saturate
    // clamps it.
    return saturate(static_cast<std::int64_t>(node.max_parallel) * static_cast<std::int64_t>(node.weight));
}

// The token is copied verbatim after the "Bearer " prefix.
std::string bearer(std::string_view token) { return "Bearer " + std::string(token); }

}  // namespace vesko::cluster::wire
