// What a model turn does after an attempt that did not succeed: wait and try
// again, resume a reply the user has already partly seen, or give up with a
// final message. The wait tables (Retry-After, exponential back-off with
// jitter, linear back-off) and the decision steps that need nothing but the
// turn's retry state live here; the steps that change the run (Vertex AI
// token refresh, credential and model failover, admission halving) are taken
// by the model turn itself (model_turn.hpp), in the order the decision gives.
//
// Everything here runs on the model turn's coroutine; nothing blocks, nothing
// is shared between turns.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "model_access/http_client.hpp"

namespace vesko::query {

inline constexpr int kMaxResumes = 64;                       // resumes per turn
inline constexpr std::int64_t kMaxTotalRetryWaitMs = 120000;  // retry waits per series
inline constexpr std::int64_t kMaxRetryAfterMs = 60000;       // longest Retry-After honoured
inline constexpr std::int64_t kMaxRetryAfterHintMs = 120000;  // cap of the admission hint
inline constexpr int kWaitSliceMs = 50;                       // cancellation check interval

// The jitter source: the steady clock in nanoseconds divided by 131.
std::uint64_t retry_jitter();

// Seconds of the first "retry-after" header (name in any case), scanned as a
// decimal number after leading blanks (stops at the first non-digit after a
// digit, or once above 100000); anything else (an HTTP date) gives 0. The
// result is min(number, cap_seconds) * 1000; no header gives 0.
std::int64_t retry_after_ms(const vesko::http::HeaderList& headers, std::int64_t cap_seconds);

// The wait before retry n: -1 when retry_after is above 60000; retry_after
// plus 0..250 ms when it is above 0; else min(1000 * 2^(n-1), 16000) (16000
// from n = 6 on; n below 1 counts as 1) plus up to a quarter of that.
int retry_delay_ms(int n, std::int64_t retry_after);
int retry_delay_ms(int n, std::int64_t retry_after, std::uint64_t jitter);

// 500 * attempt + 0..399 ms.
int linear_backoff_ms(int attempt);
int linear_backoff_ms(int attempt, std::uint64_t jitter);

// The retry state of one turn (see the model turn for who sets what).
struct RetryState {
    int attempt = 0;  // within the series; -1 just before a restart
    std::chrono::steady_clock::time_point series_start = std::chrono::steady_clock::now();
    std::int64_t total_retry_wait_ms = 0;
    int pending_wait_ms = -1;
    std::int64_t retry_after_hint_ms = 0;
    int resume_count = 0;
    bool visible_output = false;
    // How far the furthest attempt of the turn got (ReplyFold::attempt_content)
    // and whether the attempt just ended went beyond every earlier one: a
    // resume that brings nothing new is not tried again.
    std::size_t most_content = 0;
    bool brought_content = true;
    bool credential_switched = false;
    bool token_refreshed = false;

    // A new series: the next attempt is the first, without a wait. The total
    // of retry waits starts afresh only when asked (a failover does, a token
    // refresh does not).
    void restart_series(bool reset_total_wait);
};

// Counts the attempt that is about to start and returns how long to wait
// before it: 0 for the first of a series (whose start becomes now); else the
// pending wait when one was chosen, or the linear back-off raised to the
// Retry-After hint (at most 120000). Clears the pending wait and the hint.
int begin_attempt(RetryState& state);

// What one failed attempt looked like, as the decision sees it.
struct FailedAttempt {
    int status = 0;  // 0 when no response arrived
    vesko::http::Error error = vesko::http::Error::ok;
    std::string error_text;
    bool events_seen = false;
    vesko::http::HeaderList headers;  // response headers
};

enum class RetryStep {
    retry,           // next attempt after `wait_ms`
    resume,          // visible output was cut: next attempt after the linear back-off
    give_up,         // not retryable (or cut after visible output): give up at once
    exhausted,       // retries used up: try failover, else give up
    asked_too_long,  // the provider's Retry-After is above 60 s: failover, else give up
    resume_stalled,  // a resume got no further than the attempt it resumed: give up
};

struct RetryDecision {
    RetryStep step = RetryStep::give_up;
    int wait_ms = -1;                 // retry: the chosen wait (also stored as pending)
    std::int64_t retry_after_ms = 0;  // the Retry-After (cap 100000 s) that was read
};

// Classification, resume and retry steps of the decision (token refresh,
// the overload signal and failover are the caller's). Updates the state
// (resume count, total wait, pending wait) and writes the warn-level
// "stream drop, retrying ..." / "post-visible transport break, resuming ..."
// records in area "engine".
RetryDecision decide_retry(RetryState& state, const FailedAttempt& failed, int max_retries);

// True for the statuses that are retried at all: 0, 200, 408, 429 and 500 and
// above, or any status when the error kind is timeout; never for an event
// past the stream's bound (event_too_large).
bool is_retryable(int status, vesko::http::Error error);

// The error text of a stream that failed with `error`: "stream error: " and
// its name, or for event_too_large the limit it passed.
std::string stream_failure_text(vesko::http::Error error);

// Books how far the attempt that just ended got (`content`, see
// ReplyFold::attempt_content) into most_content and brought_content.
void note_attempt_content(RetryState& state, std::size_t content);

// The final message of a turn that gives up: the error text followed by the
// note that fits the decision ("(http N)", "(http N; gave up after K attempts
// in S s)", "(http N; provider asked to wait S s, longer than the 60 s limit)",
// "(http N; stopped resuming: resume K brought no new content)").
std::string give_up_message(const RetryState& state, const FailedAttempt& failed,
                            const RetryDecision& decision,
                            std::chrono::steady_clock::time_point now);

}  // namespace vesko::query
