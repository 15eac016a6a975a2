// The worker wire protocol: what a coordinator sends a worker and what the
// worker answers, shared by the HTTP and SSH transports and by the worker
// side (`vesko --worker-exec`).
//
// A task goes out as the compact JSON of task_to_json. A worker answers one
// JSON object: "ok" (boolean, default false), "output" (any value, default
// an empty object) and "error" (string, default empty). Over HTTP the task is
// a POST to the node address followed by "/v1/task" and health a GET of
// "/health", whose reply carries "in_flight", "load" and optionally
// "capacity". When the coordinator holds a worker token it sends it as
// "Authorization: Bearer <token>" on both requests; a worker started with a
// token refuses requests without it.
//
// Nothing here keeps state or logs; the token never appears in an error text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cluster/records.hpp"

namespace vesko::cluster::wire {

inline constexpr std::string_view kTaskPath = "/v1/task";
inline constexpr std::string_view kHealthPath = "/health";
// Limit of one task when neither the task nor the transport names one.
inline constexpr std::int32_t kDefaultTaskTimeoutMs = 600000;
inline constexpr std::int32_t kHealthTimeoutMs = 10000;
// Largest worker reply read (over HTTP and from ssh's standard output).
inline constexpr std::uint64_t kMaxReplyBytes = 8u << 20;

// The task as sent: task_to_json, compact. Throws nlohmann's type error for a
// task whose strings are not valid UTF-8 (the executor fails that attempt).
std::string encode_task(const TaskSpec& task);

// The time limit of one attempt: the task's timeout_ms when positive, else
// `fallback_ms` when positive, else kDefaultTaskTimeoutMs. A negative task
// limit counts as unset.
std::uint32_t task_time_limit_ms(const TaskSpec& task, std::int32_t fallback_ms = 0);

// Reads a worker reply into result.ok, result.output and result.error.
// Returns "" on success, else the JSON library's exception text (the body
// does not parse, is not an object, or "ok" or "error" has the wrong type)
// or "reply nested deeper than 1000 levels" (text::kMaxJsonNesting); result.ok
// is then false and output null.
std::string decode_reply(std::string_view body, TaskResult& result);

// Reads a health reply's "in_flight" (a float truncated), "load" and
// "capacity" (integers only) into `health`, in that order; a body that does
// not parse or a wrongly typed field ends the reading silently.
void read_health_reply(std::string_view body, NodeHealth& health);

// One reply line in key order "ok", "output", "error", ending in "\n".
// Invalid UTF-8 in the output or the error is repaired, never thrown.
std::string reply_line(bool ok, const Json& output, std::string_view error);

// max_parallel x weight of a node, held within 32 bits.
std::int32_t node_capacity(const NodeSpec& node) noexcept;

// The value of the Authorization header for a worker token.
std::string bearer(std::string_view token);

}  // namespace vesko::cluster::wire
