/*
 * Turns a failed model-request attempt into a next step and a wait. decide_retry classifies the
 * failure with is_retryable, then resumes a cut visible reply, stops, or picks a delay from
 * retry_after_ms and retry_delay_ms and stores it in the RetryState as the pending wait.
 * begin_attempt later uses that pending wait, or falls back to linear_backoff_ms, as the next
 * attempt starts. note_attempt_content runs after an attempt so the stall check in decide_retry
 * can see whether that attempt got further than every earlier one. give_up_message builds the
 * final text from the decision and the state.
 */
#include "query/retry.hpp"

#include <algorithm>
#include <cctype>

#include "base/sse_parser.hpp"
#include "diagnostics/trace.hpp"

namespace vesko::query {

namespace {

// Compares ASCII letters without regard to case. Each byte is cast to unsigned char first, because
// std::tolower on a negative char value is undefined.
bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

void warn(const std::string& message) {
    if (vesko::trace::enabled(3)) vesko::trace::log(3, "engine", message);
}

}  // namespace

// Callers only use a remainder of this value (j % 251, j % 400, ...), so it acts as a cheap spread
// of the wait, not as a random source.
std::uint64_t retry_jitter() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now().time_since_epoch())
                  .count();
    return static_cast<std::uint64_t>(ns) / 131u;
}

std::int64_t retry_after_ms(const vesko::http::HeaderList& headers, std::int64_t cap_seconds) {
    for (const auto& [name, value] : headers) {
        if (!iequals(name, "retry-after")) continue;
        // Skips leading spaces and tabs before the digits.
        std::size_t i = 0;
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
        std::int64_t number = 0;
        bool digits = false;
        while (i < value.size() && value[i] >= '0' && value[i] <= '9') {
            digits = true;
            number = number * 10 + (value[i] - '0');
            ++i;
            // Stops once the value passes 100000, so a long digit string cannot overflow the
            // running value. For example, "9999999999" stops at 999999, which the cap then
            // reduces.
            if (number > 100000) break;
        }
        // A value with no leading digits, such as an HTTP date, is treated as no hint rather than
        // parsed.
        if (!digits) return 0;
        // Only the first matching header counts, since both branches return. With cap 100000 the
        // result can exceed kMaxRetryAfterMs, and decide_retry then reports asked_too_long.
        return std::min(number, cap_seconds) * 1000;
    }
    return 0;
}

int retry_delay_ms(int n, std::int64_t retry_after, std::uint64_t jitter) {
    // Masking to 31 bits keeps the remainders below small and non-negative before the int casts.
    std::uint64_t j = jitter & 0x7fffffffu;
    // The -1 tells decide_retry that the wait is too long for this series.
    if (retry_after > kMaxRetryAfterMs) return -1;
    if (retry_after > 0) return static_cast<int>(retry_after + static_cast<std::int64_t>(j % 251));
    int m = std::max(n, 1);
    int base = 16000;
    // Worked example: n=3 gives 1000<<2 = 4000 plus j % 1001, so 4000..5000 ms, and n=5 reaches
    // 16000. From n=6 on the shift is skipped, so it never grows.
    if (m <= 5) base = std::min(1000 << (m - 1), 16000);
    return base + static_cast<int>(j % static_cast<std::uint64_t>(base / 4 + 1));
}

int retry_delay_ms(int n, std::int64_t retry_after) {
    return retry_delay_ms(n, retry_after, retry_jitter());
}

int linear_backoff_ms(int attempt, std::uint64_t jitter) {
    // Attempt counters stay small (bounded by max_retries and the resume
    // limit); clamp so that a stray value cannot overflow.
    int a = std::clamp(attempt, 0, 1000000);
    // Attempt 3 with jitter 1234 gives 1500 + 34 = 1534 ms.
    return 500 * a + static_cast<int>(jitter % 400);
}

int linear_backoff_ms(int attempt) { return linear_backoff_ms(attempt, retry_jitter()); }

void RetryState::restart_series(bool reset_total_wait) {
    // With attempt at -1, the next begin_attempt lands on 0: the start of a new series, with no
    // wait.
    attempt = -1;
    pending_wait_ms = -1;
    if (reset_total_wait) total_retry_wait_ms = 0;
}

int begin_attempt(RetryState& state) {
    state.attempt += 1;
    // Reached only from -1 (after restart_series) or below. A state left at 0 becomes attempt 1
    // and gets a back-off.
    if (state.attempt <= 0) {
        state.attempt = 0;
        state.series_start = std::chrono::steady_clock::now();
        state.pending_wait_ms = -1;
        state.retry_after_hint_ms = 0;
        return 0;
    }
    std::int64_t wait = state.pending_wait_ms;
    // A negative pending wait means no delay was chosen (the resume path sets -1), so the linear
    // back-off is used, raised to the admission hint. Attempt 2 with a hint of 3000 waits 3000
    // instead of about 1000..1399.
    if (wait < 0) {
        wait = linear_backoff_ms(state.attempt);
        std::int64_t hint = std::min(state.retry_after_hint_ms, kMaxRetryAfterHintMs);
        if (hint > wait) wait = hint;
    }
    // Both are cleared so a used wait or hint cannot carry over into the attempt after this one.
    state.pending_wait_ms = -1;
    state.retry_after_hint_ms = 0;
    return static_cast<int>(wait);
}

bool is_retryable(int status, vesko::http::Error error) {
    if (error == vesko::http::Error::timeout) return true;
    // The same request brings the same oversized event again.
    if (error == vesko::http::Error::event_too_large) return false;
    // Status 200 is retryable because a stream can fail after the 200 header arrived. Status 0
    // means no response came at all.
    if (status == 0 || status == 200 || status == 408 || status == 429) return true;
    return status >= 500;
}

RetryDecision decide_retry(RetryState& state, const FailedAttempt& failed, int max_retries) {
    RetryDecision d;
    if (!is_retryable(failed.status, failed.error)) {
        d.step = RetryStep::give_up;
        return d;
    }
    // Once the user has seen output, an ordinary retry would repeat it. So only a resume after a
    // transport break with events seen is allowed, and every other failure gives up.
    if (state.visible_output) {
        bool transport_break = failed.status == 200 || failed.status == 0 ||
                               failed.error == vesko::http::Error::timeout;
        // This check comes before the resume-count check, so a resume that added nothing stops at
        // once instead of repeating up to kMaxResumes times.
        if (transport_break && failed.events_seen && state.resume_count > 0 && !state.brought_content) {
            // The provider cuts the reply where it cut it before: sending the
            // request again would only pay for the same part once more.
            warn("post-visible transport break after a resume that brought no new content; stopped resuming "
                 "(resume " + std::to_string(state.resume_count) + "): " + failed.error_text);
            d.step = RetryStep::resume_stalled;
            return d;
        }
        if (transport_break && failed.events_seen && state.resume_count < kMaxResumes) {
            state.resume_count += 1;
            warn("post-visible transport break, resuming (resume " +
                 std::to_string(state.resume_count) + "/" + std::to_string(kMaxResumes) +
                 ", http=" + std::to_string(failed.status) + "): " + failed.error_text);
            state.pending_wait_ms = -1;  // the linear back-off
            d.step = RetryStep::resume;
            return d;
        }
        d.step = RetryStep::give_up;
        return d;
    }
    // The cap is 100000 seconds, far above the 60 s limit, so a too-long request still reaches the
    // asked_too_long branch with its value, not a cut-down one.
    std::int64_t r = retry_after_ms(failed.headers, 100000);
    d.retry_after_ms = r;
    if (r > kMaxRetryAfterMs) {
        d.step = RetryStep::asked_too_long;
        return d;
    }
    // attempt counts the retries already made in this series. With max_retries 3, the failure of
    // attempt 3 (the fourth attempt) is exhausted.
    if (state.attempt >= max_retries) {
        d.step = RetryStep::exhausted;
        return d;
    }
    int delay = retry_delay_ms(state.attempt + 1, r);
    // The series' total wait is capped. With 110000 ms already waited, a 16000 ms delay would
    // reach 126000 > 120000, so the series ends instead.
    if (delay < 0 || state.total_retry_wait_ms + delay > kMaxTotalRetryWaitMs) {
        d.step = RetryStep::exhausted;
        return d;
    }
    state.total_retry_wait_ms += delay;
    // Stored so that the next begin_attempt returns exactly this delay.
    state.pending_wait_ms = delay;
    warn("stream drop, retrying (attempt " + std::to_string(state.attempt + 1) + "/" +
         std::to_string(max_retries) + ", http=" + std::to_string(failed.status) +
         ", wait=" + std::to_string(delay) + "ms): " + failed.error_text);
    d.step = RetryStep::retry;
    d.wait_ms = delay;
    return d;
}

void note_attempt_content(RetryState& state, std::size_t content) {
    // Computed before most_content is raised; in the other order it would always be false. Equal
    // content counts as no progress.
    state.brought_content = content > state.most_content;
    state.most_content = std::max(state.most_content, content);
}

std::string stream_failure_text(vesko::http::Error error) {
    if (error == vesko::http::Error::event_too_large) {
        return "stream error: one event of the reply is larger than " +
               std::to_string(vesko::http::SseParser::kMaxEventBytes) + " bytes, the limit of a streamed event";
    }
    return "stream error: " + std::string(vesko::http::error_name(error));
}

std::string give_up_message(const RetryState& state, const FailedAttempt& failed,
                            const RetryDecision& decision,
                            std::chrono::steady_clock::time_point now) {
    std::string message = failed.error_text;
    std::string http_part;
    if (failed.status != 0) http_part = "http " + std::to_string(failed.status);
    std::string lead = http_part.empty() ? std::string() : http_part + "; ";
    switch (decision.step) {
        case RetryStep::asked_too_long:
            message += " (" + lead + "provider asked to wait " +
                       std::to_string(decision.retry_after_ms / 1000) +
                       " s, longer than the 60 s limit)";
            break;
        case RetryStep::exhausted: {
            auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                               now - state.series_start)
                               .count();
            if (elapsed < 0) elapsed = 0;
            // attempt is the index of the last attempt, so the count is one more; -1 is read as 0
            // and gives 1.
            int attempts = std::max(state.attempt, 0) + 1;
            message += " (" + lead + "gave up after " + std::to_string(attempts) +
                       (state.attempt != 0 ? " attempts" : " attempt") + " in " +
                       std::to_string((elapsed + 500) / 1000) + " s)";
            break;
        }
        case RetryStep::resume_stalled:
            message += " (" + lead + "stopped resuming: resume " + std::to_string(state.resume_count) +
                       " brought no new content)";
            break;
        default:
            if (!http_part.empty()) message += " (" + http_part + ")";
            break;
    }
    return message;
}

}  // namespace vesko::query
