/*
 * Checks and revises a finished turn's answer with a critic model. run_critic_query sends one
 * prompt as a single-message query session, polls it to its end and returns the reply text, adding
 * the session's token usage to the caller's counters. make_query_quality_gate wraps
 * vesko::critic::refine: its verify step asks the reviewer model and parses the verdict, and its
 * revise step asks the main model. Both steps go through run_critic_query and share one pair of
 * token counters. The gate starts from a copy of the turn result, adds the loop's usage, and then
 * keeps the text, replaces it with the revision, or marks the turn failed.
 */
#include "agents_bridge/quality_gate.hpp"

#include <stdexcept>

#include "agents_bridge/query_chat_model.hpp"
#include "corvane/messages.hpp"

namespace vesko::agents_bridge {

std::string run_critic_query(const ChatModelConfig& config, const std::string& prompt,
                             const std::function<bool()>& cancel_check, std::int64_t& input_tokens,
                             std::int64_t& output_tokens) {
    using Event = vesko::query::Session::Event;
    // The model gets no tool schemas, so the session offers the model no tools; it is built only
    // to turn the message into session options.
    const ZrQueryChatModel model(config, {});
    corvane::MessageList messages{std::make_shared<corvane::HumanMessage>(prompt)};
    const vesko::query::Session::Options options = model.build_options(messages);
    auto session = vesko::query::Session::open(options);
    if (!session) throw std::runtime_error("critic query open failed");
    std::string text;
    std::string error;
    bool failed = false;
    for (;;) {
        // Cancellation is checked before every wait, so a cancelled gate stops within about one
        // 100 ms poll.
        if (cancel_check && cancel_check()) {
            session->stop();
            throw std::runtime_error("cancelled");
        }
        auto e = session->next_event(100);
        // An empty poll while the session still runs just waits again. Once the session has ended,
        // one non-blocking read collects anything queued just before the end, and the loop stops
        // only when that read is empty too.
        if (!e) {
            if (session->state() == vesko::query::Session::State::running) continue;
            e = session->next_event(0);
            if (!e) break;
        }
        if (e->kind == Event::kTextDelta) text += repair_utf8_logged(e->text, "model text");
        // If several engine errors arrive, the last one's text is kept.
        if (e->kind == Event::kEngineError) {
            failed = true;
            error = repair_utf8_logged(e->text, "engine error");
        }
    }
    // Usage is added before the failure check, so the counters include the tokens of a query that
    // then throws.
    const vesko::query::Usage usage = session->usage();
    input_tokens += usage.input_tokens;
    output_tokens += usage.output_tokens;
    if (failed || session->state() == vesko::query::Session::State::errored) {
        throw std::runtime_error(error.empty() ? std::string("critic query failed") : error);
    }
    return text;
}

QualityGate make_query_quality_gate(ChatModelConfig main, vesko::critic::Config critic,
                                    std::function<bool()> cancel_check, StreamCallback stream) {
    return [main = std::move(main), critic = std::move(critic), cancel_check = std::move(cancel_check),
            stream = std::move(stream)](const std::string& prompt, const TurnResult& input) {
        TurnResult output = input;
        // With the critic disabled or an empty answer, the input comes back unchanged and no model
        // is called.
        if (!critic.enabled || input.text.empty()) return output;
        // The reviewer differs from the main configuration only in its model, and only when a
        // critic model is set.
        ChatModelConfig reviewer = main;
        if (!critic.model.empty()) reviewer.model = critic.model;
        const bool strict = critic.fail_closed;
        std::int64_t in_tokens = 0;
        std::int64_t out_tokens = 0;
        // The verify and revise steps capture in_tokens and out_tokens by reference, so every
        // critic and revision call adds to the same totals.
        vesko::critic::VerifyFn verify = [&](const std::string& task, const std::string& answer) {
            const std::string reply = run_critic_query(reviewer, vesko::critic::reviewer_prompt(task, answer),
                                                       cancel_check, in_tokens, out_tokens);
            vesko::critic::Verdict v = strict ? vesko::critic::parse_verdict_strict(reply, critic.threshold)
                                              : vesko::critic::parse_verdict(reply, critic.threshold);
            // A verdict that accepts with a score under the threshold is turned into a rejection,
            // whichever parser read it.
            if (v.accept && v.score < critic.threshold) v.accept = false;
            return v;
        };
        vesko::critic::ReviseFn revise = [&](const std::string& task, const std::string& answer,
                                             const std::string& critique) {
            // The revision session holds just this one message, so the task and the previous
            // answer are restated in it.
            const std::string text = "Original task:\n" + task + "\n\nPrevious answer:\n" + answer + "\n\n" +
                                     vesko::critic::revise_prompt(critique);
            return run_critic_query(main, text, cancel_check, in_tokens, out_tokens);
        };
        const vesko::critic::RefineResult refined = vesko::critic::refine(prompt, input.text, critic, verify, revise);
        output.input_tokens += in_tokens;
        output.output_tokens += out_tokens;
        vesko::critic::record_verdicts(refined.verdicts);
        // In lenient mode the refined answer is kept even when the critic never accepted it.
        if (refined.accepted || !strict) {
            // An empty refined answer, or one equal to the input, leaves the text and the stream
            // untouched.
            if (!refined.answer.empty() && refined.answer != input.text) {
                output.text = refined.answer;
                if (stream) {
                    StreamEvent note;
                    note.kind = StreamEvent::kText;
                    note.text = std::string("\n\n[") + (refined.accepted ? "verified" : "unverified") +
                                " revision]\n" + refined.answer;
                    stream(note);
                }
            }
            return output;
        }
        // In strict mode a final rejection keeps the input's text but fails the turn.
        output.ok = false;
        output.error = "verification failed: independent critic did not accept the candidate answer";
        return output;
    };
}

}  // namespace vesko::agents_bridge
