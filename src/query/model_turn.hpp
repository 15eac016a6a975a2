// One model call of a query run. The coroutine itself,
//     boost::asio::awaitable<TurnOutcome> model_turn(RunState&)
// is declared with the run's state in run_state.hpp; it builds the Messages
// request from the run's conversation and options, fits the conversation into
// the context cap, reserves the request's tokens in the run budget, sends the
// request through the active transport (retrying, resuming and failing over
// as retry.hpp and admission.hpp describe), folds the streamed events into the
// reply and the session events, and books token usage.
//
// This header holds the pieces of the turn that stand on their own and are
// tested on their own: the budget reservation guard, the request body and its
// context fitting, and the fold of the Messages event stream.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/sse_parser.hpp"

namespace vesko::runtime {
class RunBudget;
}

namespace vesko::query {

struct SessionOptions;
struct ReplyState;

// A scope guard of one run-budget reservation. When a budget is present and
// something was reserved, the reservation is settled exactly once (by
// settle() or the destructor): with the tokens the provider reported for the
// turn when it reported any, else with the reserved amount, booked as used in
// full; the cost the stream reported is booked with it.
class BudgetReservation {
public:
    BudgetReservation() = default;
    explicit BudgetReservation(std::shared_ptr<vesko::runtime::RunBudget> budget);
    ~BudgetReservation();
    BudgetReservation(const BudgetReservation&) = delete;
    BudgetReservation& operator=(const BudgetReservation&) = delete;

    bool has_budget() const noexcept { return budget_ != nullptr; }
    // try_reserve of `estimate`, added to what is held (a resumed request
    // reserves again); true without a budget (nothing is held).
    bool reserve(std::int64_t estimate);
    // The tokens the request really used (input + output), when known.
    void set_actual(std::int64_t tokens) noexcept { actual_ = tokens; }
    // The spent cost the stream reported, in millionths of a US dollar.
    void set_cost_micros(std::int64_t micros) noexcept { cost_micros_ = micros; }
    void settle() noexcept;

    std::int64_t reserved() const noexcept { return reserved_; }
    std::int64_t actual() const noexcept { return actual_; }

private:
    std::shared_ptr<vesko::runtime::RunBudget> budget_;
    std::int64_t reserved_ = 0;
    std::int64_t actual_ = -1;
    std::int64_t cost_micros_ = 0;
};

// max_tokens of a request: the options' max_output_tokens clamped to
// 1024..200000 when above 0, else VESKO_MAX_OUTPUT_TOKENS (default 8192,
// 1024..200000); raised to thinking_budget + 1024 when thinking is on.
int resolve_max_tokens(const SessionOptions& options);

// The context cap of the turn: context_budget_tokens, or 160000 when it is 0.
std::int64_t context_cap(const SessionOptions& options);

// Fits the conversation (a JSON array, rewritten in place) into the context
// cap: old tool results offloaded by the context budget get the offload
// placeholder, then, when still over the cap, old tool results are cleared
// and the oldest messages trimmed. A negative cap leaves it unchanged.
void fit_conversation(nlohmann::json& conversation, const SessionOptions& options);
// The same, leaving in `message_texts` the compact JSON text of each message
// of the fitted conversation (empty when it is no array). Each message is
// serialised once: a conversation within the cap is measured by the texts
// that the request is then made of.
void fit_conversation(nlohmann::json& conversation, const SessionOptions& options,
                      std::vector<std::string>& message_texts);

// What of the run's conversation its requests leave out. The run keeps every
// message (the session stores them all); a request sends the messages from
// `from` on, the first of them headed by the trim note for `from` messages
// and, when `summary` is not empty, by the framed summary of what is left
// out. A turn whose request is still over the cap trims further and moves
// `from` on, so the note always counts every message not sent.
struct RequestWindow {
    std::size_t from = 0;
    std::string summary;
};

// Fills `message_texts` with the texts of a turn's request: the messages of
// `conversation` (left as it is) from window.from on, the first one headed as
// RequestWindow says, fitted into the cap as fit_conversation fits them (on a
// copy). Returns whether the texts are the unchanged messages of the whole
// conversation, which then need not be serialised again to be stored.
bool fit_request(const nlohmann::json& conversation, RequestWindow& window, const SessionOptions& options,
                 std::vector<std::string>& message_texts);

// The compact JSON text of an array whose elements have the given texts:
// the bytes text::safe_json_dump gives for the array itself.
std::string join_json_array(const std::vector<std::string>& element_texts);

// The Messages request body of a turn: model, max_tokens, thinking, stream,
// messages (a copy of the fitted conversation), system (when not empty) and
// tools (when any are offered and the turn does not withhold them).
nlohmann::json build_turn_body(const std::string& model, const SessionOptions& options,
                               const nlohmann::json& conversation, const nlohmann::json& tools,
                               bool tools_withheld, int max_tokens);
// The members of that body but messages and tools, which the model turn
// adds as text (see dump_body), so the conversation is never copied.
nlohmann::json turn_body_head(const std::string& model, const SessionOptions& options, int max_tokens);
// Whether the body carries the tools.
bool turn_sends_tools(const nlohmann::json& tools, bool tools_withheld);

// The reservation estimate: compact body length / 4 + max_tokens + 1.
std::int64_t reservation_estimate(const nlohmann::json& body, int max_tokens);
std::int64_t reservation_estimate(std::size_t body_bytes, int max_tokens);

// Usage that one event reported.
struct UsageDelta {
    int requests = 0;              // 1 for a message_start
    bool has_input = false;        // input_tokens counted by this event
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::int64_t cache_creation_input_tokens = 0;
    std::int64_t cache_read_input_tokens = 0;
    bool has_cost = false;
    double cost_usd = 0.0;
};

// Where the fold sends what the user sees and what is booked.
class TurnEventSink {
public:
    virtual ~TurnEventSink() = default;
    virtual void text_delta(std::string_view text) = 0;      // session event kind 1
    virtual void thinking_delta(std::string_view text) = 0;  // session event kind 6
    // The turn's reply starts over (session event kind 7): the last
    // `retract` bytes sent through text_delta are void, `text` replaces them.
    virtual void text_restart(std::size_t retract, std::string_view text) = 0;
    virtual void usage(const UsageDelta& delta) = 0;
};

// Folds the Messages event stream of one turn into the reply state.
//
// The reply and the per-attempt state start empty at begin_attempt. A resumed
// attempt streams the reply again from its start: text and thinking that were
// already shown in an earlier attempt of the turn are not shown again (only
// the part beyond the longest shown so far reaches the sink), so the user
// sees each character once. An attempt whose text differs from what was
// shown, or ends short of it, restarts the reply at the sink (text_restart),
// so the turn's text at the sink is always one attempt's reply. Block indices are kept in an ordered map, so an
// index of any size costs one entry.
class ReplyFold {
public:
    enum class Step { go_on, message_stop, error };

    ReplyFold(ReplyState& reply, TurnEventSink& sink);

    // Empties the reply and the per-attempt state (not the shown counters nor
    // the visible-output flag, which live for the turn).
    void begin_attempt();
    // Folds one event; message_stop and error events end the attempt's loop.
    Step fold(const vesko::http::SseEvent& event);

    bool saw_message_stop() const noexcept { return saw_message_stop_; }
    bool visible_output() const noexcept { return visible_output_; }
    // How far this attempt got: its content blocks plus the bytes of their
    // deltas (text, thinking, tool input, signatures). Two attempts of the
    // same reply that stop at the same place give the same figure.
    std::size_t attempt_content() const noexcept { return attempt_content_; }
    // Set by an error event: the status of status_of_error and the text.
    bool error() const noexcept { return error_; }
    int error_status() const noexcept { return error_status_; }
    const std::string& error_text() const noexcept { return error_text_; }
    // Input plus output tokens reported in this turn so far (all attempts);
    // -1 when no attempt reported any.
    std::int64_t reported_tokens() const noexcept { return reported_tokens_; }
    // Cost reported in this turn so far (all attempts), in US dollars.
    double reported_cost_usd() const noexcept { return reported_cost_usd_; }

    // The usage members the fold reads: each set when it holds an integer;
    // the cost when it holds a number.
    struct UsageFields {
        std::optional<std::int64_t> input_tokens;
        std::optional<std::int64_t> output_tokens;
        std::optional<std::int64_t> cache_creation_input_tokens;
        std::optional<std::int64_t> cache_read_input_tokens;
        std::optional<double> cost_usd;
    };

private:
    // The events whose members the fold reads straight from strict JSON text;
    // false when the text needs the lenient parser.
    bool fold_scanned(const std::string& name, std::string_view data);
    void text_block_start();
    void content_block_start(std::int64_t index, const nlohmann::json& data);
    // One delta whose piece (the member its type names) is a string.
    void content_block_delta(std::int64_t index, std::string_view type, const std::string& piece);
    void content_block_stop(std::int64_t index);
    void book_usage(const UsageFields& usage, bool message_start);
    void show_text(std::string_view piece);
    void show_thinking(std::string_view piece);
    // Voids the text shown so far at the sink and shows reply_.text instead.
    void restart_text();
    int tool_at(std::int64_t index) const;

    ReplyState& reply_;
    TurnEventSink& sink_;
    std::map<std::int64_t, int> block_tool_;  // content-block index -> tool_calls position, -1 none
    int last_tool_ = -1;
    bool input_counted_ = false;
    bool saw_message_stop_ = false;
    bool paragraph_pending_ = false;  // a later text block has begun; see text_block_start
    bool error_ = false;
    int error_status_ = -1;
    std::string error_text_;
    bool visible_output_ = false;
    // Text and thinking bytes of this attempt; the text the user was last
    // shown (the longest agreeing run of attempts) and the most thinking
    // bytes shown in any attempt.
    std::size_t attempt_text_ = 0;
    std::size_t attempt_thinking_ = 0;
    std::size_t attempt_content_ = 0;
    std::string shown_text_;
    std::size_t shown_thinking_ = 0;
    std::int64_t reported_tokens_ = -1;
    double reported_cost_usd_ = 0.0;
};

}  // namespace vesko::query
