// The model turn coroutine: one model call of a run, with its attempts,
// waits, resumes and failover.
#include "query/model_turn.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/text.hpp"
#include "diagnostics/trace.hpp"
#include "model_access/vertex.hpp"
#include "query/admission.hpp"
#include "query/conversation.hpp"
#include "query/offload.hpp"
#include "query/provider_request.hpp"
#include "query/provider_stream.hpp"
#include "query/retry.hpp"
#include "query/run_budget.hpp"
#include "query/run_state.hpp"

namespace vesko::query {

namespace {

using Event = Session::Event;
using State = Session::State;

constexpr std::uint32_t kEventPollMs = 50;
// How long a complete reply's transfer may take to end by itself.
constexpr std::chrono::milliseconds kStreamEndGrace{20};

// Adds a token count to a total, stopping at the largest value instead of
// wrapping round to a negative total.
void add_count(std::int64_t& total, std::int64_t count) {
    if (count > 0 && total > INT64_MAX - count) {
        total = INT64_MAX;
    } else {
        total += count;
    }
}

void warn(const std::string& message) {
    if (vesko::trace::enabled(3)) vesko::trace::log(3, "engine", message);
}

// Session events and usage of one turn.
class SessionSink final : public TurnEventSink {
public:
    explicit SessionSink(RunState& rs) : rs_(rs) {}

    void text_delta(std::string_view text) override { push(Event::kTextDelta, text); }
    void thinking_delta(std::string_view text) override { push(Event::kThinkingDelta, text); }
    void text_restart(std::size_t retract, std::string_view text) override {
        Event e;
        e.kind = Event::kTextRestart;
        e.text = std::string(text);
        e.retract = retract;
        rs_.reporter.push(std::move(e));
    }

    void usage(const UsageDelta& d) override {
        std::lock_guard<std::mutex> lock(rs_.impl->mutex);
        Usage& u = rs_.impl->usage;
        u.requests += d.requests;
        if (d.has_input) {
            add_count(u.input_tokens, d.input_tokens);
            u.last_input_tokens = d.input_tokens;
        }
        add_count(u.output_tokens, d.output_tokens);
        add_count(u.cache_creation_input_tokens, d.cache_creation_input_tokens);
        add_count(u.cache_read_input_tokens, d.cache_read_input_tokens);
        if (d.has_cost) {
            u.cost_usd += d.cost_usd;
            u.cost_known = true;
            u.cost_reports += 1;
        }
    }

private:
    void push(std::uint8_t kind, std::string_view text) {
        Event e;
        e.kind = kind;
        e.text = std::string(text);
        rs_.reporter.push(std::move(e));
    }

    RunState& rs_;
};

// Everything one turn builds once and its attempts share.
struct Turn {
    explicit Turn(RunState& state)
        : rs(state), sink(state), fold(state.reply, sink), reservation(state.options.budget) {}

    RunState& rs;
    SessionSink sink;
    ReplyFold fold;
    RetryState retry;
    nlohmann::json body;  // every member but messages and tools
    std::string messages;  // the fitted conversation as JSON text
    std::vector<RawMember> raw;  // messages and, when sent, the tools
    vesko::http::Request request;
    std::string key;
    bool admission_on = false;
    BudgetReservation reservation;
    std::int64_t request_estimate = 0;  // tokens reserved for each request of the turn

    // Fills the request from the run's current model, credential and token.
    bool rebuild() {
        ProviderRequestInputs in{.request = request,
                                 .body = body,
                                 .model = rs.model,
                                 .options = rs.options,
                                 .is_bedrock = rs.is_bedrock,
                                 .is_vertex = rs.is_vertex,
                                 .is_openai_compatible = rs.is_openai_compatible,
                                 .aws_region = rs.aws_region,
                                 .aws_access_key_id = rs.aws_access_key_id,
                                 .aws_secret_access_key = rs.aws_secret_access_key,
                                 .aws_session_token = rs.aws_session_token,
                                 .vertex_region = rs.vertex.region,
                                 .vertex_project = rs.vertex.project,
                                 .vertex_access_token = rs.vertex.access_token,
                                 .url = rs.url,
                                 .raw_members = &raw};
        return build_provider_request(in);
    }

    ProviderStream::Kind stream_kind() const {
        if (rs.is_bedrock) return ProviderStream::Kind::bedrock;
        if (rs.is_openai_compatible) return ProviderStream::Kind::openai;
        return ProviderStream::Kind::messages;
    }

    bool cancelled() const { return rs.impl->cancel_requested.load(std::memory_order_acquire); }

    void push_error(std::string text) {
        Event e;
        e.kind = Event::kEngineError;
        e.text = std::move(text);
        rs.reporter.push(std::move(e));
    }

    void mark_spans_failed() {
        rs.run_span.ok = false;
        if (rs.turn_span) rs.turn_span->ok = false;
    }

    // Empty when one more request of the turn fits the run's budget (and
    // reserves it); else why it does not.
    std::string resume_over_budget() {
        if (!reservation.has_budget()) return {};
        if (rs.options.budget->exhausted(vesko::runtime::unix_now_ms())) return "the run's budget is spent";
        if (!reservation.reserve(request_estimate)) {
            return "the run's token budget has no room for another request of about " +
                   std::to_string(request_estimate) + " tokens";
        }
        return {};
    }

    void settle_budget() {
        reservation.set_actual(fold.reported_tokens());
        double cost = fold.reported_cost_usd();
        if (cost > 0) reservation.set_cost_micros(static_cast<std::int64_t>(cost * 1e6 + 0.5));
        reservation.settle();
    }

    TurnOutcome aborted() {
        settle_budget();
        rs.reporter.finish_once(State::aborted, kReasonNone);
        return TurnOutcome::aborted;
    }

    TurnOutcome failed(std::string message, std::uint8_t reason) {
        settle_budget();
        push_error(std::move(message));
        rs.reporter.finish_once(State::errored, reason);
        return TurnOutcome::failed;
    }
};

enum class FailoverResult { none, switched, build_failed };

// The secondary credential first (not on Bedrock or Vertex AI), then the
// fallback model; each at most once per run, since a switch makes the run's
// values equal to the ones switched to.
FailoverResult fail_over(Turn& t) {
    RunState& rs = t.rs;
    SessionOptions& o = rs.options;
    if (o.allow_credential_failover && !t.retry.credential_switched &&
        !o.secondary_api_key.empty() && o.secondary_api_key != o.api_key && !rs.is_bedrock &&
        !rs.is_vertex) {
        o.api_key = o.secondary_api_key;
        t.retry.credential_switched = true;
        if (!t.rebuild()) return FailoverResult::build_failed;
        warn("primary credential failed; switched to secondary profile credential");
        return FailoverResult::switched;
    }
    if (!o.fallback_model.empty() && o.fallback_model != rs.model) {
        rs.model = o.fallback_model;
        rs.impl->used_fallback_model.store(true);
        t.body["model"] = rs.model;
        if (!t.rebuild()) return FailoverResult::build_failed;
        return FailoverResult::switched;
    }
    return FailoverResult::none;
}

// Lets the transfer of a complete reply end by itself, up to `deadline`,
// without holding up the run: its connection then goes back to the pool for
// the next request instead of being cut. A transfer still running at the
// deadline is closed when the stream goes.
boost::asio::awaitable<void> let_transfer_end(std::unique_ptr<ProviderStream> stream,
                                              std::chrono::steady_clock::time_point deadline) {
    auto waiter = std::make_shared<StreamWaiter>(co_await boost::asio::this_coro::executor);
    stream->stream->set_notifier(waiter->notifier());
    while (stream->stream->status() == vesko::http::StreamStatus::streaming &&
           std::chrono::steady_clock::now() < deadline) {
        co_await waiter->wait_until(deadline);  // the stream's notifier ends the wait early
    }
    stream->stream->set_notifier({});
}

// Waits `wait_ms` in slices of at most 50 ms, reading the cancel flag before
// each. False when the session was cancelled.
boost::asio::awaitable<bool> wait_cancellable(Turn& t, boost::asio::steady_timer& timer,
                                              int wait_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        if (t.cancelled()) co_return false;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        auto slice = std::min<std::chrono::steady_clock::duration>(
            deadline - now, std::chrono::milliseconds(kWaitSliceMs));
        timer.expires_after(slice);
        boost::system::error_code ec;
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    co_return !t.cancelled();
}

// Fetches a fresh Vertex AI access token on the blocking pool.
boost::asio::awaitable<std::optional<std::string>> refresh_vertex_token(RunState& rs) {
    std::optional<std::string> token;
    const auto& account = rs.vertex.account;
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    co_await vesko::co_offload([&token, &account, now]() {
        auto result = fetch_vertex_token(account, now);
        if (result && !result.value().empty()) token = result.value();
    });
    reinstall_trace_context(rs);
    co_return token;
}

}  // namespace

boost::asio::awaitable<TurnOutcome> model_turn(RunState& rs) {
    Turn t(rs);
    const SessionOptions& options = rs.options;

    // Start of the turn: body, context fitting, reservation, request.
    t.retry = RetryState{};
    t.retry.restart_series(true);
    int max_tokens = resolve_max_tokens(options);
    // The conversation and the tools go into the body as text, each message
    // serialised once per turn and the tools once per run. The request is
    // fitted on its own; the run's conversation keeps every message.
    rs.texts_are_conversation = fit_request(rs.conversation, rs.window, options, rs.message_texts);
    t.messages = join_json_array(rs.message_texts);
    t.body = turn_body_head(rs.model, options, max_tokens);
    t.raw.push_back(RawMember{"messages", t.messages});
    if (!rs.tools_text.empty() && !rs.tools_withheld) t.raw.push_back(RawMember{"tools", rs.tools_text});

    if (t.reservation.has_budget()) {
        std::int64_t estimate = reservation_estimate(dump_body(t.body, t.raw).size(), max_tokens);
        t.request_estimate = estimate;
        if (!t.reservation.reserve(estimate)) {
            warn("STOP: run token budget exhausted before request (needed " +
                 std::to_string(estimate) + " tok, turn " + std::to_string(rs.turn_index) + ")");
            // The estimate is said, so a budget too small for even one
            // request is not a riddle.
            co_return t.failed("run token budget exhausted before model request (this request needs about " +
                                   std::to_string(estimate) + " tokens)",
                               kReasonRunFailure);
        }
    }

    t.request.method = "POST";
    t.request.connect_timeout_ms =
        static_cast<std::uint32_t>(std::max<std::int32_t>(options.connect_timeout_ms, 1));
    t.request.timeout_ms = 0;
    t.request.first_byte_timeout_ms =
        static_cast<std::uint32_t>(std::max<std::int32_t>(options.first_byte_timeout_ms, 0));
    t.request.idle_timeout_ms =
        static_cast<std::uint32_t>(std::max<std::int32_t>(options.idle_timeout_ms, 0));
    if (!t.rebuild()) {
        co_return t.failed("failed to build provider request (translate/sign)", kReasonRequestBuild);
    }

    t.key = admission_key(options.base_url);
    t.admission_on = admission_enabled();
    AdmissionController& admission = AdmissionController::instance();
    boost::asio::steady_timer wait_timer(rs.executor);

    for (;;) {
        // Events held from an earlier attempt or turn are announced before
        // anything here waits.
        rs.wakes.release();
        // 1. Wait (not before the first attempt of a series), then check for cancellation.
        int wait_ms = begin_attempt(t.retry);
        if (t.cancelled()) co_return t.aborted();
        if (wait_ms > 0) {
            bool go_on = co_await wait_cancellable(t, wait_timer, wait_ms);
            if (!go_on) co_return t.aborted();
        }

        // 2. A fresh reply for this attempt.
        t.fold.begin_attempt();
        ProviderStream::Kind kind = t.stream_kind();

        // 3. An admission permit for the endpoint.
        std::optional<AdmissionPermit> permit;
        if (t.admission_on) {
            permit = co_await acquire_admission(admission, t.key, rs.impl->cancel_requested);
            if (!permit) co_return t.aborted();
        }

        // 4. Open the stream.
        std::unique_ptr<ProviderStream> stream = ProviderStream::open(t.request, kind, rs.model);
        if (!stream || !stream->stream) {
            permit.reset();
            const std::string open_error = "vesko::http::SseStream::open returned null";
            if (t.retry.attempt < options.max_retries) continue;  // linear back-off
            FailoverResult f = fail_over(t);
            if (f == FailoverResult::switched) {
                t.retry.restart_series(true);
                continue;
            }
            if (f == FailoverResult::build_failed) {
                co_return t.failed("failed to build provider request (translate/sign)",
                                   kReasonRequestBuild);
            }
            co_return t.failed(open_error, kReasonRunFailure);
        }

        // 5. Each notification of the HTTP worker wakes the turn's coroutine
        //    through the attempt's waiter, ending a poll wait early.
        auto waiter = std::make_shared<StreamWaiter>(rs.executor);
        stream->stream->set_notifier(waiter->notifier());

        // 6. The event loop.
        bool error_flag = false;
        int status = -1;
        std::string error_text;
        vesko::http::Error error_kind = vesko::http::Error::ok;
        bool events_seen = false;
        for (;;) {
            if (t.cancelled()) {
                stream->stream->set_notifier({});
                stream->stream->close();
                co_return t.aborted();
            }
            // Events already queued are folded without waiting, and the
            // caller is woken once for them, before the next wait.
            std::optional<vesko::http::SseEvent> event = stream->next(0);
            if (!event) {
                rs.wakes.release();
                event = co_await await_stream_event(*stream, *waiter, kEventPollMs);
            }
            rs.wakes.hold();
            if (!event) {
                auto stream_status = stream->stream->status();
                if (stream_status == vesko::http::StreamStatus::streaming) continue;
                // The stream may have queued its last events and ended between
                // the read and the status check; once it has ended nothing new
                // arrives, so one more read tells whether any are left.
                event = stream->next(0);
                if (!event) {
                    if (stream_status == vesko::http::StreamStatus::aborted) {
                        stream->stream->set_notifier({});
                        co_return t.aborted();
                    }
                    if (stream_status == vesko::http::StreamStatus::failed) {
                        error_flag = true;
                        error_kind = stream->stream->error();
                        error_text = stream_failure_text(error_kind);
                    }
                    break;
                }
            }
            events_seen = true;
            ReplyFold::Step step = t.fold.fold(*event);
            if (step == ReplyFold::Step::error) {
                error_flag = true;
                status = t.fold.error_status();
                error_text = t.fold.error_text();
                break;
            }
            if (step == ReplyFold::Step::message_stop) break;
        }

        // A complete reply: the transfer normally ends right behind
        // message_stop. Letting it end by itself keeps its connection for the
        // next request (a cancelled transfer loses it, and the next turn would
        // connect again); a transfer still running after a short grace is
        // closed as before.
        // A reply without tool calls most likely ends the run: its transfer
        // ends in the background, and the run reports its end at once.
        const bool complete = !error_flag && t.fold.saw_message_stop();
        const bool end_in_background = complete && rs.reply.tool_calls.empty();
        if (complete && !end_in_background) {
            const auto deadline = std::chrono::steady_clock::now() + kStreamEndGrace;
            while (stream->stream->status() == vesko::http::StreamStatus::streaming && !t.cancelled()) {
                const auto now = std::chrono::steady_clock::now();
                if (now >= deadline) break;
                rs.wakes.release();
                co_await waiter->wait_until(deadline);  // the stream's notifier ends the wait early
            }
        }

        // 7. End of the attempt.
        stream->stream->set_notifier({});
        int http_status = stream->stream->http_status();
        if (!error_flag) {
            bool ok_status = http_status == 0 || (http_status >= 200 && http_status <= 299);
            if (ok_status && events_seen) {
                // A reply that ends without message_stop was cut off (a
                // Messages stream, or Bedrock frames whose framing failed or
                // stopped halfway): a transport break, not a reply. The
                // OpenAI-compatible translation always closes with one.
                if (!t.fold.saw_message_stop()) {
                    error_flag = true;
                    status = http_status;
                    error_text = "stream ended before message_stop";
                } else {
                    permit.reset();
                    t.settle_budget();
                    if (end_in_background && stream->stream->status() == vesko::http::StreamStatus::streaming) {
                        boost::asio::co_spawn(rs.executor,
                                              let_transfer_end(std::move(stream),
                                                               std::chrono::steady_clock::now() + kStreamEndGrace),
                                              boost::asio::detached);
                    }
                    co_return TurnOutcome::continue_;
                }
            } else if (ok_status) {
                status = 200;
                error_text = "provider returned an empty response";
                // A body that is not an event stream (an endpoint that ignores
                // "stream": true) is named, so the cause is not a riddle.
                for (const auto& [name, value] : stream->stream->response_headers()) {
                    if (vesko::text::ascii_lower(name) != "content-type") continue;
                    if (vesko::text::ascii_lower(value).find("text/event-stream") == std::string::npos) {
                        error_text += " (not an event stream: content-type " + vesko::text::sanitize_utf8(value).text + ")";
                    }
                    break;
                }
            } else {
                status = http_status;
                error_text = describe_provider_error(stream->stream->error_body(), http_status);
            }
        } else if (status < 0) {
            status = http_status;
        }

        FailedAttempt failed;
        failed.status = status < 0 ? 0 : status;
        failed.error = error_kind;
        failed.error_text = error_text;
        failed.events_seen = events_seen;
        failed.headers = stream->stream->response_headers();
        stream.reset();
        permit.reset();

        // Decision, step 1: one Vertex AI token refresh per turn on a 401.
        if (rs.is_vertex && failed.status == 401 && !events_seen && !t.retry.token_refreshed) {
            t.retry.token_refreshed = true;
            rs.wakes.release();
            std::optional<std::string> token = co_await refresh_vertex_token(rs);
            if (token) {
                rs.vertex.access_token = *token;
                rs.impl->secrets.add(*token);
                if (!t.rebuild()) {
                    co_return t.failed("failed to build provider request (translate/sign)",
                                       kReasonRequestBuild);
                }
                t.retry.restart_series(false);
                continue;
            }
        }

        // Step 2: the provider's overload signal halves the endpoint's cap.
        if (t.admission_on && (failed.status == 429 || failed.status == 503)) {
            admission.halve(t.key);
            std::int64_t hint = retry_after_ms(failed.headers, 120);
            if (hint > 0) t.retry.retry_after_hint_ms = hint;
        }

        // Steps 3 to 5: classification, resume, retry.
        t.retry.visible_output = t.fold.visible_output();
        note_attempt_content(t.retry, t.fold.attempt_content());
        RetryDecision decision = decide_retry(t.retry, failed, options.max_retries);
        if (decision.step == RetryStep::resume) {
            // A resume is one more paid request: it must fit the run's budget.
            const std::string over = t.resume_over_budget();
            if (!over.empty()) {
                std::string message = failed.error_text + " (stopped resuming after " +
                                      std::to_string(t.retry.resume_count - 1) + " resume(s): " + over + ")";
                warn("FATAL stream error: " + message);
                t.mark_spans_failed();
                co_return t.failed(message, kReasonRunFailure);
            }
            continue;
        }
        if (decision.step == RetryStep::retry) continue;

        // Step 6: failover once retries are exhausted.
        if (decision.step == RetryStep::exhausted || decision.step == RetryStep::asked_too_long) {
            FailoverResult f = fail_over(t);
            if (f == FailoverResult::switched) {
                t.retry.restart_series(true);
                continue;
            }
            if (f == FailoverResult::build_failed) {
                co_return t.failed("failed to build provider request (translate/sign)",
                                   kReasonRequestBuild);
            }
        }

        std::string message =
            give_up_message(t.retry, failed, decision, std::chrono::steady_clock::now());
        warn("FATAL stream error (retries exhausted): " + message);
        t.mark_spans_failed();
        co_return t.failed(message, kReasonRunFailure);
    }
}

}  // namespace vesko::query
