// The parts of a model turn that need no transport: the budget reservation
// guard, the request body, and the fold of the Messages event stream.
#include <algorithm>
#include <climits>
#include <cmath>

#include "diagnostics/trace.hpp"
#include "base/env_int.hpp"
#include "base/json_scan.hpp"
#include "base/text.hpp"
#include "query/conversation.hpp"
#include "query/model_turn.hpp"
#include "query/provider_request.hpp"
#include "query/provider_stream.hpp"
#include "query/run_budget.hpp"
#include "model_access/session_options.hpp"

namespace vesko::query {

// ---------------------------------------------------------------------------
// BudgetReservation

BudgetReservation::BudgetReservation(std::shared_ptr<vesko::runtime::RunBudget> budget)
    : budget_(std::move(budget)) {}

BudgetReservation::~BudgetReservation() { settle(); }

bool BudgetReservation::reserve(std::int64_t estimate) {
    if (!budget_) return true;
    if (!budget_->try_reserve(estimate)) return false;
    reserved_ += estimate;
    return true;
}

void BudgetReservation::settle() noexcept {
    if (!budget_ || reserved_ <= 0) return;
    std::int64_t used = actual_ >= 0 ? actual_ : reserved_;
    try {
        budget_->settle(reserved_, used, cost_micros_ > 0 ? cost_micros_ : 0);
    } catch (...) {
        // settle only locks and adds; nothing to report.
    }
    reserved_ = 0;
}

// ---------------------------------------------------------------------------
// Request body

int resolve_max_tokens(const SessionOptions& options) {
    std::int64_t max_tokens = 0;
    if (options.max_output_tokens > 0) {
        max_tokens = std::clamp<std::int64_t>(options.max_output_tokens, 1024, 200000);
    } else {
        max_tokens = vesko::env_int_clamped("VESKO_MAX_OUTPUT_TOKENS", 8192, 1024, 200000);
    }
    if (options.thinking_budget > 0) {
        max_tokens = std::max<std::int64_t>(max_tokens,
                                            static_cast<std::int64_t>(options.thinking_budget) + 1024);
    }
    return static_cast<int>(std::min<std::int64_t>(max_tokens, INT_MAX));
}

std::int64_t context_cap(const SessionOptions& options) {
    return options.context_budget_tokens != 0 ? options.context_budget_tokens : 160000;
}

nlohmann::json turn_body_head(const std::string& model, const SessionOptions& options, int max_tokens) {
    nlohmann::json body = nlohmann::json::object();
    body["model"] = model;
    body["max_tokens"] = max_tokens;
    if (options.thinking_budget > 0) {
        body["thinking"] = {{"type", "enabled"}, {"budget_tokens", options.thinking_budget}};
    }
    body["stream"] = true;
    if (!options.system_prompt.empty()) body["system"] = options.system_prompt;
    return body;
}

bool turn_sends_tools(const nlohmann::json& tools, bool tools_withheld) {
    return tools.is_array() && !tools.empty() && !tools_withheld;
}

nlohmann::json build_turn_body(const std::string& model, const SessionOptions& options,
                               const nlohmann::json& conversation, const nlohmann::json& tools,
                               bool tools_withheld, int max_tokens) {
    nlohmann::json body = turn_body_head(model, options, max_tokens);
    body["messages"] = conversation;
    if (turn_sends_tools(tools, tools_withheld)) body["tools"] = tools;
    return body;
}

std::int64_t reservation_estimate(std::size_t body_bytes, int max_tokens) {
    return static_cast<std::int64_t>(body_bytes / 4) + max_tokens + 1;
}

std::int64_t reservation_estimate(const nlohmann::json& body, int max_tokens) {
    return reservation_estimate(vesko::text::safe_json_dump(body, -1).size(), max_tokens);
}

// ---------------------------------------------------------------------------
// ReplyFold

namespace {

const nlohmann::json& member(const nlohmann::json& object, const char* name) {
    static const nlohmann::json absent;
    if (!object.is_object()) return absent;
    auto it = object.find(name);
    return it == object.end() ? absent : *it;
}

std::string string_member(const nlohmann::json& object, const char* name) {
    const auto& v = member(object, name);
    return v.is_string() ? v.get<std::string>() : std::string();
}

// Integer members only (JSON integers, signed or unsigned); 0 otherwise.
bool integer_member(const nlohmann::json& object, const char* name, std::int64_t& out) {
    const auto& v = member(object, name);
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        out = u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
        return true;
    }
    if (v.is_number_integer()) {
        out = v.get<std::int64_t>();
        return true;
    }
    return false;
}

std::int64_t event_index(const nlohmann::json& data) {
    std::int64_t index = 0;
    if (!integer_member(data, "index", index)) index = 0;
    return index;
}

bool fits_int(std::int64_t v) { return v >= INT_MIN && v <= INT_MAX; }

// Where the part of `piece` not yet shown starts, moved forward to the next
// character boundary so a suppressed prefix never leaves half a character.
std::size_t unshown_start(std::string_view piece, std::size_t skip) {
    while (skip < piece.size() && (static_cast<unsigned char>(piece[skip]) & 0xC0) == 0x80) ++skip;
    return skip;
}

bool is_error_event(const vesko::http::SseEvent& event, const nlohmann::json& data) {
    if (event.event == "error") return true;
    return event.event.empty() && string_member(data, "type") == "error";
}

// The member of a content_block_delta's delta that carries its piece, by the
// delta's type; null for types the fold does not read.
const char* piece_member(std::string_view type) noexcept {
    if (type == "text_delta") return "text";
    if (type == "input_json_delta") return "partial_json";
    if (type == "thinking_delta") return "thinking";
    if (type == "signature_delta") return "signature";
    return nullptr;
}

// A token count of a usage object: a JSON integer that is not negative. A
// negative count is no count at all, so it is read as not reported rather
// than taken off the totals the user is shown.
void count_member(const nlohmann::json& usage, const char* name, std::optional<std::int64_t>& out) {
    std::int64_t value = 0;
    if (integer_member(usage, name, value) && value >= 0) out = value;
}

ReplyFold::UsageFields usage_fields(const nlohmann::json& usage) {
    ReplyFold::UsageFields f;
    count_member(usage, "input_tokens", f.input_tokens);
    count_member(usage, "output_tokens", f.output_tokens);
    count_member(usage, "cache_creation_input_tokens", f.cache_creation_input_tokens);
    count_member(usage, "cache_read_input_tokens", f.cache_read_input_tokens);
    const auto& cost = member(usage, "vesko_cost_usd");
    if (cost.is_number()) f.cost_usd = cost.get<double>();
    return f;
}

// The same members read from strict JSON text (see text::json_scan_strict).
std::int64_t scanned_index(std::string_view data) {
    std::int64_t index = 0;
    if (!vesko::text::json_integer(vesko::text::json_member(data, "index"), index)) index = 0;
    return index;
}

// The same count read from strict JSON text: negative counts are not taken.
void scanned_integer(std::string_view object, std::string_view key, std::optional<std::int64_t>& out) {
    std::int64_t value = 0;
    if (vesko::text::json_integer(vesko::text::json_member(object, key), value) && value >= 0) out = value;
}

ReplyFold::UsageFields scanned_usage(std::string_view usage) {
    ReplyFold::UsageFields f;
    scanned_integer(usage, "input_tokens", f.input_tokens);
    scanned_integer(usage, "output_tokens", f.output_tokens);
    scanned_integer(usage, "cache_creation_input_tokens", f.cache_creation_input_tokens);
    scanned_integer(usage, "cache_read_input_tokens", f.cache_read_input_tokens);
    return f;
}

}  // namespace

ReplyFold::ReplyFold(ReplyState& reply, TurnEventSink& sink) : reply_(reply), sink_(sink) {}

void ReplyFold::begin_attempt() {
    reply_.text.clear();
    reply_.tool_calls.clear();
    reply_.stop_reason.clear();
    reply_.thinking.clear();
    block_tool_.clear();
    last_tool_ = -1;
    input_counted_ = false;
    saw_message_stop_ = false;
    error_ = false;
    error_status_ = -1;
    error_text_.clear();
    attempt_text_ = 0;
    paragraph_pending_ = false;
    attempt_thinking_ = 0;
    attempt_content_ = 0;
}

void ReplyFold::show_text(std::string_view piece) {
    const std::size_t before = attempt_text_;
    attempt_text_ += piece.size();
    if (before < shown_text_.size()) {
        // A later attempt repeats the reply from its start: what the user saw
        // already is not shown twice while the new text agrees with it.
        const std::size_t overlap = std::min(piece.size(), shown_text_.size() - before);
        if (shown_text_.compare(before, overlap, piece.data(), overlap) == 0) {
            piece.remove_prefix(overlap);
            if (piece.empty()) return;
        } else {
            // It says something else: the reply restarts with this
            // attempt's text up to and including the piece (reply_.text), so
            // the answer never holds a mix of two replies.
            restart_text();
            return;
        }
    }
    shown_text_.append(piece);
    sink_.text_delta(piece);
}

void ReplyFold::restart_text() {
    const std::size_t retract = shown_text_.size();
    shown_text_ = reply_.text;
    sink_.text_restart(retract, reply_.text);
}

void ReplyFold::show_thinking(std::string_view piece) {
    std::size_t before = attempt_thinking_;
    attempt_thinking_ += piece.size();
    if (attempt_thinking_ <= shown_thinking_) return;
    std::size_t start =
        before < shown_thinking_ ? unshown_start(piece, shown_thinking_ - before) : 0;
    shown_thinking_ = attempt_thinking_;
    if (start < piece.size()) sink_.thinking_delta(piece.substr(start));
}

int ReplyFold::tool_at(std::int64_t index) const {
    auto it = block_tool_.find(index);
    if (it == block_tool_.end()) return -1;
    int position = it->second;
    if (position < 0 || static_cast<std::size_t>(position) >= reply_.tool_calls.size()) return -1;
    return position;
}

bool ReplyFold::fold_scanned(const std::string& name, std::string_view data) {
    if (!vesko::text::json_scan_strict(data)) return false;
    if (name == "content_block_delta") {
        const std::string_view delta = vesko::text::json_member(data, "delta");
        std::string type;
        if (!vesko::text::json_string(vesko::text::json_member(delta, "type"), type)) type.clear();
        const char* key = piece_member(type);
        if (key == nullptr) return true;
        std::string piece;
        if (!vesko::text::json_string(vesko::text::json_member(delta, key), piece)) return true;
        content_block_delta(scanned_index(data), type, piece);
    } else if (name == "content_block_stop") {
        content_block_stop(scanned_index(data));
    } else if (name == "content_block_start") {
        std::string type;
        const std::string_view block = vesko::text::json_member(data, "content_block");
        if (!vesko::text::json_string(vesko::text::json_member(block, "type"), type)) type.clear();
        // The blocks whose start carries what the fold keeps need the parsed
        // value; a text block's start (its text is not used) and any other
        // block only get their entry.
        if (type == "thinking" || type == "redacted_thinking" || type == "tool_use" ||
            type == "web_search_tool_result") {
            return false;
        }
        const std::int64_t index = scanned_index(data);
        if (index >= 0 && fits_int(index)) block_tool_.try_emplace(index, -1);
        if (type == "text") text_block_start();
    } else if (name == "message_start") {
        book_usage(scanned_usage(vesko::text::json_member(vesko::text::json_member(data, "message"), "usage")),
                   true);
    } else {  // message_delta
        const std::string_view usage = vesko::text::json_member(data, "usage");
        // A cost is a number of any form: read by the parser.
        if (!vesko::text::json_member(usage, "vesko_cost_usd").empty()) return false;
        std::string stop;
        const std::string_view delta = vesko::text::json_member(data, "delta");
        if (vesko::text::json_string(vesko::text::json_member(delta, "stop_reason"), stop)) {
            reply_.stop_reason = std::move(stop);
        }
        book_usage(scanned_usage(usage), false);
    }
    return true;
}

ReplyFold::Step ReplyFold::fold(const vesko::http::SseEvent& event) {
    const std::string& name = event.event;
    // Named events other than "error" are told apart by their name alone:
    // the data of message_stop, ping and unknown events is never read, and
    // the frequent ones are read from their text when it is plain JSON.
    if (name == "message_stop") {
        saw_message_stop_ = true;
        if (attempt_text_ < shown_text_.size()) {
            // A repeated reply that ended short of what the user saw before:
            // the reply restarts as it ended.
            restart_text();
        }
        return Step::message_stop;
    }
    if (name == "content_block_delta" || name == "content_block_stop" || name == "content_block_start" ||
        name == "message_start" || name == "message_delta") {
        if (fold_scanned(name, event.data.empty() ? std::string_view("{}") : std::string_view(event.data))) {
            return Step::go_on;
        }
    } else if (!name.empty() && name != "error") {
        return Step::go_on;
    }

    nlohmann::json data = vesko::text::parse_json_lenient(event.data.empty() ? "{}" : event.data);
    if (data.is_discarded()) data = nlohmann::json::object();

    if (is_error_event(event, data)) {
        nlohmann::json error;  // null unless the data carries an "error" member
        if (data.is_object() && data.contains("error")) error = data["error"];
        int status = vesko::query::status_of_error(error);
        std::string source = event.data;
        if (error.is_object()) {
            auto m = error.find("message");
            if (m != error.end() && m->is_string()) {
                source = vesko::text::safe_json_dump(nlohmann::json{{"message", *m}}, -1);
            }
        }
        error_ = true;
        error_status_ = status;
        error_text_ = vesko::query::describe_provider_error(source, status);
        if (vesko::trace::enabled(3)) {
            vesko::trace::log(3, "engine",
                              "provider error event (http " + std::to_string(status) +
                                  "): " + error_text_);
        }
        return Step::error;
    }

    if (name == "content_block_start") {
        content_block_start(event_index(data), data);
    } else if (name == "content_block_delta") {
        const auto& delta = member(data, "delta");
        const std::string type = string_member(delta, "type");
        const char* key = piece_member(type);
        if (key == nullptr) return Step::go_on;
        const auto& piece = member(delta, key);
        if (piece.is_string()) content_block_delta(event_index(data), type, piece.get_ref<const std::string&>());
    } else if (name == "content_block_stop") {
        content_block_stop(event_index(data));
    } else if (name == "message_start") {
        book_usage(usage_fields(member(member(data, "message"), "usage")), true);
    } else if (name == "message_delta") {
        const auto& delta = member(data, "delta");
        const auto& stop = member(delta, "stop_reason");
        if (stop.is_string()) reply_.stop_reason = stop.get<std::string>();
        book_usage(usage_fields(member(data, "usage")), false);
    }
    return Step::go_on;
}

// A later text block of the same message starts a paragraph of its own;
// joined with nothing, its first word would run into the last word of the
// block before. The break is written with the block's first text, so a
// block that stays empty adds nothing.
void ReplyFold::text_block_start() { paragraph_pending_ = !reply_.text.empty(); }

void ReplyFold::content_block_start(std::int64_t index, const nlohmann::json& data) {
    if (index < 0 || !fits_int(index)) return;
    ++attempt_content_;
    const auto& block_value = member(data, "content_block");
    nlohmann::json block = block_value.is_object() ? block_value : nlohmann::json::object();
    std::string type = string_member(block, "type");
    auto [slot, inserted] = block_tool_.try_emplace(index, -1);

    if (type == "thinking" || type == "redacted_thinking") {
        ThinkingBlock tb;
        tb.redacted = type == "redacted_thinking";
        tb.thinking = string_member(block, "thinking");
        tb.signature = string_member(block, "signature");
        tb.data = string_member(block, "data");
        if (!tb.redacted && !tb.thinking.empty()) show_thinking(tb.thinking);
        reply_.thinking[static_cast<int>(index)] = std::move(tb);
        return;
    }
    if (type == "tool_use") {
        std::string id = string_member(block, "id");
        std::string tool_name = string_member(block, "name");
        const auto& input = member(block, "input");
        if (!id.empty() && !tool_name.empty()) {
            ToolCall call;
            call.id = std::move(id);
            call.name = std::move(tool_name);
            call.input = input.is_object() ? input : nlohmann::json::object();
            reply_.tool_calls.push_back(std::move(call));
            last_tool_ = static_cast<int>(reply_.tool_calls.size()) - 1;
            slot->second = last_tool_;
        } else {
            slot->second = last_tool_;
            if (last_tool_ >= 0 && input.is_object() && !input.empty()) {
                reply_.tool_calls[static_cast<std::size_t>(last_tool_)].input = input;
            }
        }
        return;
    }
    if (type == "text") {
        text_block_start();
        return;
    }
    if (type == "web_search_tool_result") {
        std::string note = "\n[web_search] ";
        const auto& content = member(block, "content");
        if (content.is_array()) {
            nlohmann::json links = nlohmann::json::array();
            for (const auto& element : content) {
                if (!element.is_object()) continue;
                links.push_back({{"title", string_member(element, "title")},
                                 {"url", string_member(element, "url")}});
            }
            note += "Links: " + vesko::text::safe_json_dump(links, -1);
        } else if (content.is_object()) {
            const auto& code = member(content, "error_code");
            note += "error: " + (code.is_string() ? code.get<std::string>() : std::string("unknown"));
        }
        note += "\n";
        reply_.text += note;
        visible_output_ = true;
        show_text(note);
        return;
    }
    // Text blocks (their initial text is not used), server tool calls and
    // anything else: the entry stays -1.
}

void ReplyFold::content_block_delta(std::int64_t index, std::string_view type, const std::string& piece) {
    attempt_content_ += piece.size();
    if (type == "text_delta") {
        if (paragraph_pending_ && !piece.empty()) {
            paragraph_pending_ = false;
            if (reply_.text.back() != '\n') {
                reply_.text += "\n\n";
                show_text("\n\n");
            }
        }
        reply_.text += piece;
        visible_output_ = true;
        show_text(piece);
    } else if (type == "input_json_delta") {
        int position = tool_at(index);
        if (position < 0) return;
        auto& call = reply_.tool_calls[static_cast<std::size_t>(position)];
        call.partial_json += piece;
        if (!piece.empty()) call.saw_partial_json = true;
    } else if (type == "thinking_delta") {
        if (!fits_int(index)) return;
        reply_.thinking[static_cast<int>(index)].thinking += piece;
        show_thinking(piece);
    } else if (type == "signature_delta") {
        if (!fits_int(index)) return;
        reply_.thinking[static_cast<int>(index)].signature += piece;
    }
}

void ReplyFold::content_block_stop(std::int64_t index) {
    int position = tool_at(index);
    if (position < 0) return;
    auto& call = reply_.tool_calls[static_cast<std::size_t>(position)];
    if (call.partial_json.empty()) return;
    nlohmann::json parsed = vesko::text::parse_json_lenient(call.partial_json);
    if (parsed.is_discarded()) {
        call.truncated = true;
        call.input = truncated_tool_input();
        return;
    }
    call.input = std::move(parsed);
    call.partial_json.clear();
}

void ReplyFold::book_usage(const UsageFields& usage, bool message_start) {
    UsageDelta d;
    if (message_start) d.requests = 1;
    // A message_start always counts its input; a message_delta only when the
    // attempt's message_start did not.
    if ((message_start || !input_counted_) && usage.input_tokens && *usage.input_tokens != 0) {
        d.has_input = true;
        d.input_tokens = *usage.input_tokens;
        input_counted_ = true;
    }
    if (!message_start && usage.output_tokens) d.output_tokens = *usage.output_tokens;
    if (usage.cache_creation_input_tokens) d.cache_creation_input_tokens = *usage.cache_creation_input_tokens;
    if (usage.cache_read_input_tokens) d.cache_read_input_tokens = *usage.cache_read_input_tokens;
    if (!message_start && usage.cost_usd) {
        double c = *usage.cost_usd;
        if (std::isfinite(c) && c >= 0) {
            d.has_cost = true;
            d.cost_usd = c;
            reported_cost_usd_ += c;
        }
    }
    if (d.has_input || d.output_tokens != 0) {
        if (reported_tokens_ < 0) reported_tokens_ = 0;
        // Counts are never negative; the sum stops at the largest value.
        for (const std::int64_t n : {d.has_input ? d.input_tokens : 0, d.output_tokens}) {
            reported_tokens_ = n > INT64_MAX - reported_tokens_ ? INT64_MAX : reported_tokens_ + n;
        }
    }
    sink_.usage(d);
}

}  // namespace vesko::query
