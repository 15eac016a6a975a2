/*
 * Runs the critic loop over a finished one-shot answer, then a grounding check on whichever answer
 * survives it. run_query_session_text drives one engine session to its end and gathers its text
 * deltas. Both the reviewer lambda and the reviser lambda in run_critic_verify go through it.
 * vesko::critic::refine decides how often each lambda is called. This code turns session failures
 * into an unverified accept and writes the result back into the RunOutcome's history, error and
 * text.
 */
#include "run_modes/critic_verify.hpp"

#include <cstdio>

#include "cli/interrupt.hpp"
#include "query/critic.hpp"
#include "query/features.hpp"
#include "retrieval/grounding.hpp"

namespace vesko::run_modes {

bool critic_feature_enabled() {
    return vesko::features::is_enabled(vesko::features::table(), vesko::features::critic);
}

// Polls in 500 ms steps, so a Ctrl-C is noticed within half a second even while no event arrives.
// Text gathered before an error or interrupt is still returned, with failed set. If the session
// does not open, or Ctrl-C is already set, the result is empty.
std::string run_query_session_text(const vesko::query::Session::Options& options, bool* failed) {
    using Event = vesko::query::Session::Event;
    auto& interrupted = vesko::cli::interrupt_flag();
    auto s = vesko::query::Session::open(options);
    auto fail = [&] {
        if (failed != nullptr) *failed = true;
        return std::string();
    };
    if (!s) return fail();
    if (interrupted.load()) {
        s->cancel();
        return fail();
    }
    std::string text;
    bool errored = false;
    for (;;) {
        auto e = s->next_event(500);
        if (!e) {
            if (s->state() == vesko::query::Session::State::running) {
                if (interrupted.load()) {
                    s->cancel();
                    errored = true;
                    break;
                }
                continue;
            }
            // The session has left the running state. One last non-blocking poll collects an event
            // queued just before it stopped, and only an empty queue ends the loop.
            e = s->next_event(0);
            if (!e) break;
        }
        vesko::query::apply_text_event(text, *e);
        if (e->kind == Event::kEngineError) {
            errored = true;
            break;
        }
        if (e->kind == Event::kRunComplete) break;
        if (interrupted.load()) {
            s->cancel();
            errored = true;
            break;
        }
    }
    s->stop();
    if (errored && failed != nullptr) *failed = true;
    return text;
}

void run_critic_verify(const vesko::cli::Args& args, const std::string& prompt, const RunConnection& connection,
                       vesko::cli::CliSession& session, RunOutcome& outcome,
                       const std::vector<vesko::retrieval::Hit>& evidence_hits) {
    // With no assistant text in the history there is nothing to review, and the outcome is left
    // untouched.
    const std::string answer = vesko::critic::last_assistant_text(outcome.history);
    if (answer.empty()) return;
    // Snapshot of the history before any revision. Each revise session starts from it, and the
    // final answer is later replaced in this copy.
    const std::string conversation = outcome.history;
    const bool json_mode = args.output_json || args.output_stream_json;

    vesko::critic::Config config;
    config.enabled = true;
    config.max_iters = args.verify_iterations;
    config.threshold = 0.7;
    // The model falls through strong_model, then args.model, and, in the critic lambda, the
    // connection's model when both are empty.
    config.model = !args.strong_model.empty() ? args.strong_model : args.model;
    config.fail_closed = false;
    if (args.display == 2) std::fputs("\n[vesko] [verify] reviewing answer\n", stderr);

    bool critic_unreachable = false;
    auto critic = [&](const std::string& task, const std::string& candidate) {
        vesko::query::Session::Options o;
        o.prompt = vesko::critic::reviewer_prompt(task, candidate);
        o.api_key = connection.api_key;
        o.base_url = connection.base_url;
        o.model = !config.model.empty() ? config.model : connection.model;
        o.transport = args.provider.empty() ? std::string("anthropic") : args.provider;
        o.max_turns = 1;
        bool failed = false;
        const std::string reply = run_query_session_text(o, &failed);
        if (failed || reply.empty()) {
            // Fail-open: an unreachable critic gives no judgement at all.
            critic_unreachable = true;
            vesko::critic::Verdict v;
            v.accept = true;
            v.score = 1.0;
            v.unverified = true;
            return v;
        }
        // A reachable critic's reply is scored against the 0.7 threshold set above.
        return vesko::critic::parse_verdict_strict(reply, config.threshold);
    };
    // Revisions run as full working-model sessions with the tool catalog, on the snapshot
    // conversation. They report no failure; their text, possibly empty, goes back to refine.
    auto revise = [&](const std::string&, const std::string&, const std::string& critique) {
        vesko::query::Session::Options o = make_session_options(args, vesko::critic::revise_prompt(critique),
                                                                 connection, session, conversation, std::string());
        if (session.tools) o.tool_schemas = session.tools->tool_catalog();
        return run_query_session_text(o);
    };

    const auto result = vesko::critic::refine(prompt, answer, config, critic, revise);
    vesko::critic::record_verdicts(result.verdicts);
    if (critic_unreachable) {
        std::fputs("[vesko] [verify] critic unavailable — answer kept unverified\n", stderr);
    }
    if (!result.accepted) {
        outcome.verification_failed = true;
        outcome.error = "critic rejected candidate after bounded revision";
        // A rejected answer clears the history, so the unverified conversation is not carried on
        // as the outcome's.
        outcome.history.clear();
        std::fputs("[vesko] [verify] REJECTED — completion remains unverified\n", stderr);
        return;
    }
    vesko::verification::VerifierSet verifiers;
    verifiers.add("grounding", vesko::verification::make_grounding_verifier(evidence_hits), true);
    vesko::verification::Artifact artifact;
    artifact.task = prompt;
    // Checks the revised answer when refine produced one, else the original. This also runs after
    // an unverified accept from an unreachable critic.
    artifact.content = !result.answer.empty() ? result.answer : answer;
    if (!verifiers.evaluate(artifact, 1).passed) {
        outcome.verification_failed = true;
        outcome.error = "citation verifier rejected ungrounded locators";
        std::fputs("[vesko] [verify] CITATION FAIL \xE2\x80\x94 completion remains unverified\n", stderr);
        return;
    }
    // History and output change only when a revision actually differs from the original. In the
    // JSON modes the revised answer becomes outcome.text instead of being printed on standard
    // output.
    if (result.iterations > 0 && !result.answer.empty() && result.answer != answer) {
        outcome.history = vesko::critic::replace_final_answer(conversation, result.answer);
        if (json_mode) {
            outcome.text = result.answer;
        } else {
            std::fprintf(stdout, "\n[verify] revised answer:\n%s\n", result.answer.c_str());
            std::fflush(stdout);
        }
    } else if (args.display == 2) {
        std::fputs("[vesko] [verify] accepted (no revision)\n", stderr);
    }
}

}  // namespace vesko::run_modes
