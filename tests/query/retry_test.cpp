// The wait tables and the decision steps of retry.hpp.
#include "query/retry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesko::query {
namespace {

using vesko::http::Error;
using vesko::http::HeaderList;

TEST(RetryAfter, HeaderTable) {
    struct Row {
        const char* what;
        HeaderList headers;
        std::int64_t cap;
        std::int64_t expected;
    };
    const std::vector<Row> rows = {
        {"no header", {{"content-type", "text/plain"}}, 120, 0},
        {"seconds", {{"Retry-After", "30"}}, 120, 30000},
        {"name in any case", {{"RETRY-after", "2"}}, 120, 2000},
        {"leading blanks", {{"retry-after", "  \t7"}}, 120, 7000},
        {"stops at a non-digit", {{"retry-after", "12abc"}}, 120, 12000},
        {"fraction cut", {{"retry-after", "1.5"}}, 120, 1000},
        {"capped", {{"retry-after", "500"}}, 120, 120000},
        {"large cap keeps 61", {{"retry-after", "61"}}, 100000, 61000},
        {"huge number stops above 100000", {{"retry-after", "99999999999999999999"}}, 100000,
         100000000},
        {"HTTP date counts as absent", {{"retry-after", "Wed, 21 Oct 2026 07:28:00 GMT"}}, 120, 0},
        {"empty value", {{"retry-after", ""}}, 120, 0},
        {"first header wins", {{"retry-after", "3"}, {"retry-after", "9"}}, 120, 3000},
        {"zero", {{"retry-after", "0"}}, 120, 0},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(retry_after_ms(row.headers, row.cap), row.expected) << row.what;
    }
}

// The base is 1000 ms for n 0 and 1, then doubles up to 16000 from n = 5 on. The third argument is
// the jitter source, taken modulo a quarter of the base plus one: with base 1000, source 250 adds
// 250 and source 251 adds nothing. The two-argument call draws its own source and stays in the
// same range.
TEST(RetryDelay, BaseAndJitterRanges) {
    struct Row {
        int n;
        int base;
    };
    const std::vector<Row> rows = {{0, 1000}, {1, 1000}, {2, 2000}, {3, 4000},
                                   {4, 8000}, {5, 16000}, {6, 16000}, {40, 16000}};
    for (const auto& row : rows) {
        EXPECT_EQ(retry_delay_ms(row.n, 0, 0), row.base) << "n=" << row.n;
        // The largest jitter is a quarter of the base.
        std::uint64_t top = static_cast<std::uint64_t>(row.base / 4);
        EXPECT_EQ(retry_delay_ms(row.n, 0, top), row.base + row.base / 4) << "n=" << row.n;
        EXPECT_EQ(retry_delay_ms(row.n, 0, top + 1), row.base) << "n=" << row.n;
        for (int i = 0; i < 50; ++i) {
            int d = retry_delay_ms(row.n, 0);
            EXPECT_GE(d, row.base);
            EXPECT_LE(d, row.base + row.base / 4);
        }
    }
}

// A Retry-After wait replaces the base, but the jitter range still comes from the exponential base
// of n: at n = 1 that quarter is 250, so 251 wraps to 0 on top of 30000. A wait above 60000 ms
// yields -1.
TEST(RetryDelay, RetryAfterWins) {
    EXPECT_EQ(retry_delay_ms(1, 30000, 0), 30000);
    EXPECT_EQ(retry_delay_ms(1, 30000, 250), 30250);
    EXPECT_EQ(retry_delay_ms(1, 30000, 251), 30000);
    EXPECT_EQ(retry_delay_ms(3, 60000, 0), 60000);
    EXPECT_EQ(retry_delay_ms(3, 60001, 0), -1);
    // Only the low 31 bits of the jitter source count.
    EXPECT_EQ(retry_delay_ms(1, 1000, (1ull << 31) + 5), 1005);
}

// Linear back-off is 500 ms per step plus the jitter source modulo 400: step 3 with 399 gives
// 1899, with 400 gives 1500, and step 0 with no jitter waits nothing.
TEST(LinearBackoff, Table) {
    EXPECT_EQ(linear_backoff_ms(0, 0), 0);
    EXPECT_EQ(linear_backoff_ms(1, 0), 500);
    EXPECT_EQ(linear_backoff_ms(3, 399), 1899);
    EXPECT_EQ(linear_backoff_ms(3, 400), 1500);
    for (int i = 0; i < 50; ++i) {
        int d = linear_backoff_ms(2);
        EXPECT_GE(d, 1000);
        EXPECT_LE(d, 1399);
    }
}

// The first begin_attempt after a restart returns 0 and leaves attempt at 0. A stored pending wait
// is returned once and reset to -1 while attempt advances; without one the wait is the linear
// back-off for the new attempt number, raised to a Retry-After hint that is then cleared.
TEST(BeginAttempt, FirstOfSeriesWaitsNothingLaterOnesBackOff) {
    RetryState s;
    s.restart_series(true);
    EXPECT_EQ(begin_attempt(s), 0);
    EXPECT_EQ(s.attempt, 0);

    s.pending_wait_ms = 1234;
    EXPECT_EQ(begin_attempt(s), 1234);
    EXPECT_EQ(s.attempt, 1);
    EXPECT_EQ(s.pending_wait_ms, -1);

    // No pending wait: the linear back-off, raised to the admission hint.
    int w = begin_attempt(s);
    EXPECT_GE(w, 1000);
    EXPECT_LE(w, 1399);
    s.retry_after_hint_ms = 5000;
    EXPECT_EQ(begin_attempt(s), 5000);
    EXPECT_EQ(s.retry_after_hint_ms, 0);
    s.retry_after_hint_ms = 500000;  // capped at 120 s
    EXPECT_EQ(begin_attempt(s), 120000);

    // A restart with false starts a new series but keeps the accumulated total wait of 7.
    s.total_retry_wait_ms = 7;
    s.restart_series(false);
    EXPECT_EQ(begin_attempt(s), 0);
    EXPECT_EQ(s.total_retry_wait_ms, 7);
}

// Every give_up_message expectation below starts with the fixed text boom set here.
FailedAttempt failure(int status, Error error = Error::ok, bool events = false,
                      HeaderList headers = {}) {
    FailedAttempt f;
    f.status = status;
    f.error = error;
    f.error_text = "boom";
    f.events_seen = events;
    f.headers = std::move(headers);
    return f;
}

// Client errors 400 to 404 give up unless the transport failed, as 404 with a timeout shows; a 200
// with no transport error counts as a broken reply and is retried, while event_too_large gives up.
TEST(DecideRetry, ClassificationTable) {
    struct Row {
        int status;
        Error error;
        RetryStep expected;
    };
    const std::vector<Row> rows = {
        {400, Error::ok, RetryStep::give_up},     {401, Error::ok, RetryStep::give_up},
        {403, Error::ok, RetryStep::give_up},     {404, Error::ok, RetryStep::give_up},
        {402, Error::ok, RetryStep::give_up},     {404, Error::timeout, RetryStep::retry},
        {0, Error::recv_failure, RetryStep::retry}, {200, Error::ok, RetryStep::retry},
        {408, Error::ok, RetryStep::retry},       {429, Error::ok, RetryStep::retry},
        {500, Error::ok, RetryStep::retry},       {529, Error::ok, RetryStep::retry},
        {200, Error::event_too_large, RetryStep::give_up},
    };
    for (const auto& row : rows) {
        RetryState s;
        s.restart_series(true);
        begin_attempt(s);
        RetryDecision d = decide_retry(s, failure(row.status, row.error), 4);
        EXPECT_EQ(d.step, row.expected) << "status " << row.status;
    }
}

// A reply cut after visible output is resumed while each resume gets
// further than every attempt before it; the first resume that gets no
// further ends the resuming, and the message says why.
TEST(DecideRetry, ResumesStopWhenAResumeBringsNoNewContent) {
    const FailedAttempt cut = failure(200, Error::ok, true);
    RetryState s;
    s.restart_series(true);
    s.visible_output = true;
    // Content reached per attempt: 40 after 40 adds nothing, so the fourth decision stalls.
    const std::size_t reached[] = {10, 25, 40, 40};
    const RetryStep expected[] = {RetryStep::resume, RetryStep::resume, RetryStep::resume, RetryStep::resume_stalled};
    for (std::size_t i = 0; i < 4; ++i) {
        begin_attempt(s);
        note_attempt_content(s, reached[i]);
        RetryDecision d = decide_retry(s, cut, 4);
        ASSERT_EQ(d.step, expected[i]) << "attempt " << i;
        if (d.step == RetryStep::resume_stalled) {
            EXPECT_EQ(give_up_message(s, cut, d, s.series_start),
                      "boom (http 200; stopped resuming: resume 3 brought no new content)");
        }
    }
    EXPECT_EQ(s.resume_count, 3);
    // A resume that ends shorter than an earlier attempt brings nothing either.
    note_attempt_content(s, 12);
    // most_content keeps the largest size reached, so the later value 12 leaves it at 40.
    EXPECT_FALSE(s.brought_content);
    EXPECT_EQ(s.most_content, 40u);
}

// With a limit of 4 retries, four 529 failures retry with waits inside each base plus a quarter,
// and each wait is stored as pending_wait_ms for the next begin_attempt. The fifth attempt has
// attempt == 4 and is exhausted; the 15600 ms elapsed shows as 16 s.
TEST(DecideRetry, ExponentialSeriesThenExhausted) {
    RetryState s;
    s.restart_series(true);
    const int bases[] = {1000, 2000, 4000, 8000};
    for (int base : bases) {
        begin_attempt(s);
        RetryDecision d = decide_retry(s, failure(529), 4);
        ASSERT_EQ(d.step, RetryStep::retry);
        EXPECT_GE(d.wait_ms, base);
        EXPECT_LE(d.wait_ms, base + base / 4);
        EXPECT_EQ(s.pending_wait_ms, d.wait_ms);
    }
    begin_attempt(s);
    EXPECT_EQ(s.attempt, 4);
    RetryDecision d = decide_retry(s, failure(529), 4);
    EXPECT_EQ(d.step, RetryStep::exhausted);
    std::string message =
        give_up_message(s, failure(529), d, s.series_start + std::chrono::milliseconds(15600));
    EXPECT_EQ(message, "boom (http 529; gave up after 5 attempts in 16 s)");
}

TEST(DecideRetry, RetryAfterTooLongAndTotalWaitCap) {
    {
        // A Retry-After of 61 s is above the 60 s limit and stops the series at once with its own
        // message.
        RetryState s;
        s.restart_series(true);
        begin_attempt(s);
        FailedAttempt f = failure(429, Error::ok, false, {{"retry-after", "61"}});
        RetryDecision d = decide_retry(s, f, 4);
        EXPECT_EQ(d.step, RetryStep::asked_too_long);
        EXPECT_EQ(give_up_message(s, f, d, s.series_start),
                  "boom (http 429; provider asked to wait 61 s, longer than the 60 s limit)");
    }
    {
        // Three 429s asking for 50 s: the third would pass the 120 s total.
        RetryState s;
        s.restart_series(true);
        FailedAttempt f = failure(429, Error::ok, false, {{"retry-after", "50"}});
        begin_attempt(s);
        EXPECT_EQ(decide_retry(s, f, 4).step, RetryStep::retry);
        begin_attempt(s);
        EXPECT_EQ(decide_retry(s, f, 4).step, RetryStep::retry);
        begin_attempt(s);
        EXPECT_EQ(decide_retry(s, f, 4).step, RetryStep::exhausted);
    }
    {
        RetryState s;
        s.restart_series(true);
        begin_attempt(s);
        FailedAttempt f = failure(0, Error::connect_failure);
        // A limit of 0 exhausts on the first failure; a zero status leaves the http part out of
        // the message, and one attempt is written in the singular.
        RetryDecision d = decide_retry(s, f, 0);
        EXPECT_EQ(d.step, RetryStep::exhausted);
        EXPECT_EQ(give_up_message(s, f, d, s.series_start), "boom (gave up after 1 attempt in 0 s)");
    }
}

// Resumes after visible output do not depend on the retry limit, here 0, and each one counts in
// resume_count. Once resume_count reaches kMaxResumes a cut reply gives up as well.
TEST(DecideRetry, VisibleOutputResumesOnlyTransportBreaks) {
    RetryState s;
    s.restart_series(true);
    s.visible_output = true;
    begin_attempt(s);
    EXPECT_EQ(decide_retry(s, failure(200, Error::ok, true), 0).step, RetryStep::resume);
    EXPECT_EQ(decide_retry(s, failure(0, Error::recv_failure, true), 0).step, RetryStep::resume);
    EXPECT_EQ(decide_retry(s, failure(0, Error::timeout, true), 0).step, RetryStep::resume);
    EXPECT_EQ(s.resume_count, 3);
    // A provider error after visible text, or a break before any event of
    // this attempt, gives up at once: no failover after visible output.
    EXPECT_EQ(decide_retry(s, failure(503, Error::ok, true), 4).step, RetryStep::give_up);
    EXPECT_EQ(decide_retry(s, failure(200, Error::ok, false), 4).step, RetryStep::give_up);
    s.resume_count = kMaxResumes;
    EXPECT_EQ(decide_retry(s, failure(200, Error::ok, true), 4).step, RetryStep::give_up);

    FailedAttempt f = failure(503, Error::ok, true);
    RetryDecision d;
    d.step = RetryStep::give_up;
    // A plain give_up message adds only the status, and with status 0 it is the error text alone.
    EXPECT_EQ(give_up_message(s, f, d, s.series_start), "boom (http 503)");
    EXPECT_EQ(give_up_message(s, failure(0, Error::recv_failure), d, s.series_start), "boom");
}

}  // namespace
}  // namespace vesko::query
