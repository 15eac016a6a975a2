/*
 * Tests the critic module in four layers. The fixed reviewer and revision prompts and the ASCII
 * lower-casing come first. Next are the lenient and strict verdict parsers, then the refine loop
 * driven by local lambdas, then the helpers that read and rewrite a serialized conversation and
 * the trace records. Last, the same loop runs against a scripted model server through query
 * sessions. refine verifies the current answer and stops on acceptance. On rejection it passes the
 * verdict's critique to the reviser and verifies the result again, up to Config::max_iters
 * revisions, adding one verdict per verification.
 */
#include "query/critic.hpp"
#include "base/text.hpp"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model_server.hpp"
#include "os/environment.hpp"
#include "query/session.hpp"
#include "session_test_util.hpp"
#include "temp_dir.hpp"

namespace {

using nlohmann::json;
using vesko::critic::Config;
using vesko::critic::RefineResult;
using vesko::critic::Verdict;
using vesko::testing::ScriptedModelServer;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Prompts and the shared lower-casing
// ---------------------------------------------------------------------------

TEST(CriticPrompts, ReviewerAndRevisionPromptsAreTheFixedTexts) {
    // The task and answer are pasted verbatim under the TASK and ANSWER headers. The requested
    // reply format, with VERDICT, SCORE and CRITIQUE lines, is the one parse_verdict and
    // parse_verdict_strict read below.
    EXPECT_EQ(vesko::critic::reviewer_prompt("Add 2+2", "4"),
              "You are a strict quality reviewer. Judge whether the ANSWER fully and correctly "
              "satisfies the TASK. Be skeptical: check for factual errors, missing steps, "
              "unsupported claims, and incompleteness.\n\n"
              "TASK:\nAdd 2+2\n\nANSWER:\n4\n\n"
              "Reply in EXACTLY this format and nothing else:\n"
              "VERDICT: <accept|revise>\n"
              "SCORE: <0.0-1.0>\n"
              "CRITIQUE: <one paragraph; if accept, write \"none\">\n");
    // The revision prompt carries only the critique, so the task and the earlier answer must reach
    // the model some other way; ModelCritic sends them as the session's history.
    EXPECT_EQ(vesko::critic::revise_prompt("Too short."),
              "A reviewer judged your previous answer insufficient. Critique:\n\nToo short.\n\n"
              "Revise your answer to fully address the task and fix every issue raised. Use tools "
              "to verify if needed. Provide the corrected, final answer.");
}

TEST(CriticPrompts, ToLowerAsciiLowersOnlyAsciiLetters) {
    // Only the bytes A to Z change: the UTF-8 bytes of Ä and É are left alone, so "ÉTÉ" becomes
    // "ÉtÉ" and digits and punctuation pass through.
    EXPECT_EQ(vesko::to_lower_ascii("VERDICT: Ärger ÉTÉ 1A-Z"), "verdict: Ärger ÉtÉ 1a-z");
    // The explicit length keeps the embedded NUL and the two bytes above 0x7F in the input,
    // proving the function neither stops at NUL nor alters non-ASCII bytes.
    EXPECT_EQ(vesko::to_lower_ascii(std::string("A\0B\xC3\x84", 4)), std::string("a\0b\xC3\x84", 4));
}

// ---------------------------------------------------------------------------
// Parsers
// ---------------------------------------------------------------------------

struct VerdictCase {
    // One table row: a name for SCOPED_TRACE, the reviewer's reply, and the four Verdict fields
    // the parser must produce for it.
    const char* name;
    std::string reply;
    bool accept;
    double score;
    std::string critique;
    bool unverified;
};

// SCOPED_TRACE tags every failure with the row's name, so one loop over a table still tells which
// row broke; the score uses EXPECT_DOUBLE_EQ to allow rounding.
void expect_verdict(const Verdict& v, const VerdictCase& c) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(v.accept, c.accept);
    EXPECT_DOUBLE_EQ(v.score, c.score);
    EXPECT_EQ(v.critique, c.critique);
    EXPECT_EQ(v.unverified, c.unverified);
}

TEST(CriticParsers, LenientVerdicts) {
    // In the lenient parser a rejection that has no usable critique carries
    // kLenientRejectCritique. Examples are an accept scored below the threshold, a verdict word
    // starting with reject or fail, a critique of "none", or alarm words in a reply with no
    // VERDICT line.
    const std::string bar(vesko::critic::kLenientRejectCritique);
    const VerdictCase cases[] = {
        {"accept_below_threshold", "VERDICT: accept\nSCORE: 0.5\nCRITIQUE: none", false, 0.5, bar, false},
        {"accept_above_threshold", "VERDICT: accept\nSCORE: 0.9\nCRITIQUE: fine", true, 0.9, "", false},
        {"revise_any_case", "Verdict: ReViSe\nScore: 0.9\nCritique: add tests", false, 0.9, "add tests", false},
        {"reject_prefix", "verdict: rejected!\nscore: 0.8", false, 0.8, bar, false},
        {"fail_prefix", "VERDICT: failing\nSCORE: 0.95", false, 0.95, bar, false},
        {"score_clamped_high", "VERDICT: accept\nSCORE: 1.7", true, 1.0, "", false},
        {"score_clamped_low", "VERDICT: accept\nSCORE: -3", false, 0.0, bar, false},
        {"score_not_a_number", "VERDICT: accept\nSCORE: high", true, 1.0, "", false},
        {"score_prefix_read", "VERDICT: accept\nSCORE: 0.8 out of 1", true, 0.8, "", false},
        {"score_nan_ignored", "VERDICT: accept\nSCORE: nan", true, 1.0, "", false},
        {"score_hex_reads_zero", "VERDICT: accept\nSCORE: 0x1p0", false, 0.0, bar, false},
        {"score_overflow_ignored", "VERDICT: accept\nSCORE: 1e999", true, 1.0, "", false},
        {"no_keys_plain_praise", "Looks good to me.", true, 1.0, "", false},
        {"no_keys_wrong", "The second step is wrong.", false, 1.0, bar, false},
        {"no_keys_doesnt", "It DOESN'T handle empty input.", false, 1.0, bar, false},
        {"verdict_line_beats_words", "VERDICT: accept\nnothing is missing", true, 1.0, "", false},
        {"empty_verdict_value_falls_to_words", "VERDICT:   \nincomplete answer", false, 1.0, bar, false},
        {"critique_kept_on_reject", "VERDICT: revise\nCRITIQUE:  cite the source \r\nSCORE: 0.1", false, 0.1,
         "cite the source", false},
        {"critique_none_any_case", "VERDICT: revise\nCRITIQUE: NONE", false, 1.0, bar, false},
        {"empty_reply_unverified", "", true, 1.0, "", true},
        {"blank_reply_unverified", " \t\r\n", true, 1.0, "", true},
    };
    // Every row uses threshold 0.7. For example, "accept" with SCORE 0.5 fails 0.5 < 0.7 and turns
    // into a rejection, while a SCORE of 1.7 is clamped to 1.0. A score that cannot be read (high,
    // nan, 1e999) keeps the default 1.0, and 0x1p0 reads only its leading 0.
    for (const VerdictCase& c : cases) expect_verdict(vesko::critic::parse_verdict(c.reply, 0.7), c);
}

TEST(CriticParsers, StrictVerdicts) {
    // In the strict parser any malformed reply becomes a rejection with score 0,
    // kInvalidVerdictCritique and unverified set. A well-formed rejection that lacks a critique
    // gets kStrictRejectCritique and stays verified.
    const std::string invalid(vesko::critic::kInvalidVerdictCritique);
    const std::string rejected(vesko::critic::kStrictRejectCritique);
    const VerdictCase cases[] = {
        {"accept", "VERDICT: accept\nSCORE: 0.9\nCRITIQUE: none", true, 0.9, "", false},
        {"accept_surrounded_by_space", "\n  verdict: ACCEPT \n score: 1 \n", true, 1.0, "", false},
        {"score_with_trailing_text", "VERDICT: accept\nSCORE: 0.9 (high)", false, 0.0, invalid, true},
        {"score_out_of_range", "VERDICT: accept\nSCORE: 1.5", false, 0.0, invalid, true},
        {"score_negative", "VERDICT: accept\nSCORE: -0.1", false, 0.0, invalid, true},
        {"score_missing", "VERDICT: accept\nCRITIQUE: none", false, 0.0, invalid, true},
        {"score_nan", "VERDICT: accept\nSCORE: nan", false, 0.0, invalid, true},
        {"score_inf", "VERDICT: accept\nSCORE: inf", false, 0.0, invalid, true},
        {"score_underflow", "VERDICT: accept\nSCORE: 1e-400", false, 0.0, invalid, true},
        {"verdict_approve", "VERDICT: approve\nSCORE: 0.9", false, 0.0, invalid, true},
        {"verdict_missing", "SCORE: 0.9", false, 0.0, invalid, true},
        {"empty_reply", "   ", false, 0.0, invalid, true},
        {"reject_none", "VERDICT: reject\nSCORE: 0.2\nCRITIQUE: none", false, 0.2, rejected, false},
        {"revise_without_critique", "VERDICT: revise\nSCORE: 0.9", false, 0.9, rejected, false},
        {"accept_below_threshold_keeps_critique", "VERDICT: accept\nSCORE: 0.5\nCRITIQUE: thin evidence",
         false, 0.5, "thin evidence", false},
        {"accept_at_threshold", "VERDICT: accept\nSCORE: 0.7", true, 0.7, "", false},
    };
    // The strict rows show the score must be the whole value, finite, not underflowing, and within
    // [0, 1]. The verdict must be accept, reject or revise, so "approve" is invalid. An accept at
    // exactly 0.7 passes, so the threshold test is score >= threshold, and an accept below it
    // keeps its own critique.
    for (const VerdictCase& c : cases) expect_verdict(vesko::critic::parse_verdict_strict(c.reply, 0.7), c);
}

// ---------------------------------------------------------------------------
// The refine loop with local functions
// ---------------------------------------------------------------------------

Config enabled(std::int32_t max_iters, bool fail_closed = false) {
    // A Config with the critic switched on and the given revision budget and failure mode; every
    // other field keeps its default.
    Config c;
    c.enabled = true;
    c.max_iters = max_iters;
    c.fail_closed = fail_closed;
    return c;
}

// A rejecting verdict: only the critique is set, and the tests rely on a default Verdict not
// accepting, as the always-rejecting runs below show.
Verdict reject(std::string critique) {
    Verdict v;
    v.critique = std::move(critique);
    return v;
}

// With a verifier that never accepts, max_iters n gives n revisions and n + 1 verifications. Each
// revision appends "+", so n = 3 ends at "a+++" with four verify calls.
TEST(CriticRefine, RevisesABoundedNumberOfTimes) {
    int verifies = 0;
    int revises = 0;
    auto always_reject = [&](const std::string&, const std::string&) {
        ++verifies;
        return reject("not yet");
    };
    auto reviser = [&](const std::string&, const std::string& answer, const std::string& critique) {
        ++revises;
        EXPECT_EQ(critique, "not yet");
        return answer + "+";
    };

    // Budget 1: verify "a" (reject), revise to "a+", verify again (reject), stop. That gives two
    // verdicts, one iteration, and a result that is not accepted.
    RefineResult one = vesko::critic::refine("task", "a", enabled(1), always_reject, reviser);
    EXPECT_EQ(one.verdicts.size(), 2u);
    EXPECT_EQ(one.iterations, 1);
    EXPECT_FALSE(one.accepted);
    EXPECT_EQ(one.answer, "a+");

    // The lambdas capture the counters by reference, so they are reset before each run.
    verifies = revises = 0;
    // Budget 0 still verifies once but never revises.
    RefineResult zero = vesko::critic::refine("task", "a", enabled(0), always_reject, reviser);
    EXPECT_EQ(zero.verdicts.size(), 1u);
    EXPECT_EQ(zero.iterations, 0);
    EXPECT_EQ(revises, 0);

    verifies = revises = 0;
    RefineResult three = vesko::critic::refine("task", "a", enabled(3), always_reject, reviser);
    EXPECT_EQ(verifies, 4);
    EXPECT_EQ(revises, 3);
    EXPECT_EQ(three.answer, "a+++");
}

// The loop stops at the first acceptance even with budget 5. "first" is rejected, revised to
// "better", and accepted, giving one iteration and two verdicts.
TEST(CriticRefine, StopsAtTheFirstAcceptingVerdict) {
    auto verifier = [](const std::string&, const std::string& answer) {
        Verdict v = reject("more");
        if (answer == "better") {
            v.accept = true;
            v.score = 0.9;
            v.critique.clear();
        }
        return v;
    };
    auto reviser = [](const std::string&, const std::string&, const std::string&) { return std::string("better"); };
    RefineResult r = vesko::critic::refine("task", "first", enabled(5), verifier, reviser);
    EXPECT_TRUE(r.accepted);
    EXPECT_EQ(r.iterations, 1);
    EXPECT_EQ(r.verdicts.size(), 2u);
    EXPECT_EQ(r.answer, "better");
}

TEST(CriticRefine, ThrowingVerifierIsFailOpenOrFailClosedAndAlwaysUnverified) {
    int verifies = 0;
    auto broken = [&](const std::string&, const std::string& answer) -> Verdict {
        ++verifies;
        if (answer == "revised") {
            Verdict v;
            v.accept = true;
            v.score = 1.0;
            return v;
        }
        throw std::runtime_error("reviewer down");
    };
    auto reviser = [](const std::string&, const std::string&, const std::string& critique) {
        EXPECT_EQ(critique, vesko::critic::kFailClosedCritique);
        return std::string("revised");
    };

    // Fail-open: one verify call throws, the reviser is never called, and "first" is returned
    // accepted.
    RefineResult open = vesko::critic::refine("t", "first", enabled(1), broken, reviser);
    EXPECT_TRUE(open.accepted);
    ASSERT_EQ(open.verdicts.size(), 1u);
    EXPECT_TRUE(open.verdicts[0].accept);
    EXPECT_DOUBLE_EQ(open.verdicts[0].score, 1.0);
    EXPECT_TRUE(open.verdicts[0].unverified);
    EXPECT_EQ(open.answer, "first");

    verifies = 0;
    // Fail-closed: the throw becomes a rejection, the reviser returns "revised", and the second
    // verification accepts it. That makes two verify calls, and only the first verdict is marked
    // unverified.
    RefineResult closed = vesko::critic::refine("t", "first", enabled(1, true), broken, reviser);
    EXPECT_EQ(verifies, 2);
    ASSERT_EQ(closed.verdicts.size(), 2u);
    EXPECT_FALSE(closed.verdicts[0].accept);
    EXPECT_DOUBLE_EQ(closed.verdicts[0].score, 0.0);
    EXPECT_EQ(closed.verdicts[0].critique, vesko::critic::kFailClosedCritique);
    EXPECT_TRUE(closed.verdicts[0].unverified);
    EXPECT_FALSE(closed.verdicts[1].unverified);
    EXPECT_TRUE(closed.accepted);
    EXPECT_EQ(closed.iterations, 1);
    EXPECT_EQ(closed.answer, "revised");
}

// Covers what a reviser can do besides returning a new answer: throw, return nothing, or be
// absent.
TEST(CriticRefine, ReviserOutcomes) {
    auto always_reject = [](const std::string&, const std::string&) { return reject("x"); };

    // A throwing reviser ends the loop; the attempt is not counted.
    int calls = 0;
    auto throwing = [&](const std::string&, const std::string&, const std::string&) -> std::string {
        ++calls;
        throw std::runtime_error("agent failed");
    };
    // The throwing reviser is called once; the loop ends with iterations 0, the first verdict
    // only, and the answer unchanged.
    RefineResult t = vesko::critic::refine("t", "a", enabled(3), always_reject, throwing);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(t.iterations, 0);
    EXPECT_EQ(t.verdicts.size(), 1u);
    EXPECT_EQ(t.answer, "a");

    // An empty revision keeps the answer but counts.
    auto empty = [](const std::string&, const std::string&, const std::string&) { return std::string(); };
    // Each empty revision counts as an iteration and is verified again. With budget 2 that gives
    // three verdicts, while the answer stays "a".
    RefineResult e = vesko::critic::refine("t", "a", enabled(2), always_reject, empty);
    EXPECT_EQ(e.iterations, 2);
    EXPECT_EQ(e.verdicts.size(), 3u);
    EXPECT_EQ(e.answer, "a");

    // No reviser: one verdict.
    RefineResult n = vesko::critic::refine("t", "a", enabled(2), always_reject, {});
    EXPECT_EQ(n.verdicts.size(), 1u);
    EXPECT_EQ(n.iterations, 0);
}

// When the critic is inactive, refine returns the first answer accepted without calling the
// verifier and with no verdicts. That covers a Config whose enabled flag keeps its default despite
// max_iters 3, a negative max_iters, and a missing verifier.
TEST(CriticRefine, InactiveConfigurationsAcceptTheFirstAnswerUnchecked) {
    auto never = [](const std::string&, const std::string&) -> Verdict {
        ADD_FAILURE() << "verifier called";
        return {};
    };
    Config disabled;
    disabled.max_iters = 3;
    Config negative = enabled(-1);
    for (const Config& c : {disabled, negative}) {
        RefineResult r = vesko::critic::refine("t", "first", c, never, {});
        EXPECT_TRUE(r.accepted);
        EXPECT_TRUE(r.verdicts.empty());
        EXPECT_EQ(r.answer, "first");
    }
    RefineResult no_verifier = vesko::critic::refine("t", "first", enabled(1), {}, {});
    EXPECT_TRUE(no_verifier.accepted);
    EXPECT_TRUE(no_verifier.verdicts.empty());
}

// ---------------------------------------------------------------------------
// Conversation helpers
// ---------------------------------------------------------------------------

TEST(CriticConversation, LastAssistantText) {
    // last_assistant_text takes the serialized conversation and returns the text of the latest
    // assistant message whose content is a string or an array. Array text blocks are joined with
    // "\n", skipping non-text blocks and text blocks whose text is not a string. An assistant
    // message with other content is passed over in favour of an earlier one.
    struct Case {
        const char* name;
        json conversation;
        std::string expected;
    };
    const Case cases[] = {
        {"string_content",
         json::array({{{"role", "user"}, {"content", "q"}}, {{"role", "assistant"}, {"content", "answer"}}}), "answer"},
        {"text_blocks_joined",
         json::array({{{"role", "assistant"},
                       {"content", json::array({{{"type", "text"}, {"text", "one"}},
                                                {{"type", "tool_use"}, {"id", "t"}, {"name", "n"}, {"input", json::object()}},
                                                {{"type", "text"}, {"text", "two"}},
                                                {{"type", "text"}, {"text", 5}}})}}}),
         "one\ntwo"},
        {"later_assistant_with_odd_content_skipped",
         json::array({{{"role", "assistant"}, {"content", "earlier"}},
                      {{"role", "user"}, {"content", "q"}},
                      {{"role", "assistant"}, {"content", 42}}}),
         "earlier"},
        {"last_assistant_wins",
         json::array({{{"role", "assistant"}, {"content", "old"}},
                      {{"role", "user"}, {"content", "q"}},
                      {{"role", "assistant"}, {"content", "new"}},
                      {{"role", "user"}, {"content", "thanks"}}}),
         "new"},
        {"no_assistant", json::array({{{"role", "user"}, {"content", "q"}}}), ""},
        {"not_an_array", json{{"role", "assistant"}, {"content", "x"}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vesko::critic::last_assistant_text(c.conversation.dump()), c.expected);
    }
    // Input that does not parse as JSON gives the empty string, as a non-array or a conversation
    // with no assistant message does.
    EXPECT_EQ(vesko::critic::last_assistant_text("not json"), "");
}

// replace_final_answer rewrites only the last assistant message. String content is replaced and
// missing content is added as a string. In an array the first text block takes the new text, later
// text blocks are dropped, and other blocks keep their places. An array with no text block gets
// one appended, and any other content type is left alone.
TEST(CriticConversation, ReplaceFinalAnswer) {
    const json tool_use = {{"type", "tool_use"}, {"id", "t1"}, {"name", "bash"}, {"input", json::object()}};
    struct Case {
        const char* name;
        json before_last;  // the last assistant message before
        json after_last;   // and after
    };
    const Case cases[] = {
        {"string_content", {{"role", "assistant"}, {"content", "old"}}, {{"role", "assistant"}, {"content", "NEW"}}},
        {"missing_content", {{"role", "assistant"}}, {{"role", "assistant"}, {"content", "NEW"}}},
        {"two_text_blocks_become_one",
         {{"role", "assistant"},
          {"content", json::array({{{"type", "text"}, {"text", "a"}}, tool_use, {{"type", "text"}, {"text", "b"}}})}},
         {{"role", "assistant"}, {"content", json::array({{{"type", "text"}, {"text", "NEW"}}, tool_use})}}},
        {"tool_use_only_gets_a_text_block_after_it",
         {{"role", "assistant"}, {"content", json::array({tool_use})}},
         {{"role", "assistant"}, {"content", json::array({tool_use, {{"type", "text"}, {"text", "NEW"}}})}}},
        {"other_content_type_unchanged",
         {{"role", "assistant"}, {"content", 7}},
         {{"role", "assistant"}, {"content", 7}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case puts the message under test after an earlier assistant answer, so reading back
        // shows whether the rewrite produced readable text.
        const json conversation = json::array({{{"role", "user"}, {"content", "q"}},
                                               {{"role", "assistant"}, {"content", "earlier"}},
                                               {{"role", "user"}, {"content", "more"}},
                                               c.before_last});
        const std::string out = vesko::critic::replace_final_answer(conversation.dump(), "NEW");
        json expected = conversation;
        expected.back() = c.after_last;
        EXPECT_EQ(json::parse(out), expected);
        // The rewritten conversation reads back as "NEW" unless its content is still a number. In
        // that case last_assistant_text skips it and finds "earlier".
        EXPECT_EQ(vesko::critic::last_assistant_text(out), c.after_last.contains("content") &&
                                                                   !c.after_last["content"].is_number()
                                                               ? "NEW"
                                                               : "earlier");
    }

    // Texts it cannot rewrite come back byte for byte.
    for (const std::string unchanged : {std::string("not json"), std::string("{\"role\":\"assistant\"}"),
                                        std::string("[ {\"role\": \"user\", \"content\": \"q\"} ]")}) {
        // Input that is not JSON, a bare object rather than an array, or an array with no
        // assistant message is returned byte for byte.
        EXPECT_EQ(vesko::critic::replace_final_answer(unchanged, "NEW"), unchanged);
    }

    // An answer with invalid UTF-8 is repaired rather than lost.
    const std::string out = vesko::critic::replace_final_answer(
        R"([{"role":"assistant","content":"old"}])", std::string("caf\xE9!"));
    // The lone 0xE9 byte is not valid UTF-8; it comes back as the replacement character U+FFFD (EF
    // BF BD) with the rest of the answer kept.
    EXPECT_EQ(vesko::critic::last_assistant_text(out), "caf\xEF\xBF\xBD!");
}

// ---------------------------------------------------------------------------
// "critic_verdict" records
// ---------------------------------------------------------------------------

TEST(CriticRecords, VerdictRecordCarriesTheUnverifiedFlag) {
    // verdict_record holds all four fields and writes an empty critique as "".
    Verdict v;
    v.accept = true;
    v.score = 1.0;
    v.unverified = true;
    EXPECT_EQ(vesko::critic::verdict_record(v),
              (json{{"accept", true}, {"critique", ""}, {"score", 1.0}, {"unverified", true}}));
}

void write_verdicts_in_child(const std::string& path) {
    // The trace path is set before anything in this child writes a record.
    vesko::os::set_env("VESKO_TRACE_FILE", path);
    Verdict unverified;
    unverified.accept = true;
    unverified.score = 1.0;
    unverified.unverified = true;
    Verdict rejected;
    rejected.score = 0.25;
    rejected.critique = "cite the file";
    vesko::critic::record_verdicts({unverified, rejected});
    // std::_Exit ends the child at once with code 0, without running exit handlers, which is the
    // status EXPECT_EXIT checks.
    std::_Exit(0);
}

TEST(CriticRecords, RecordsGoToTheTraceEventFile) {
    // The trace file is process-wide and opened once: write in a child. The
    // child re-runs this test up to the statement, so the path travels in the
    // environment.
    std::optional<vesko::testing::TempDir> dir;
    std::string path;
    // The parent finds the variable unset, makes the temporary directory and exports the path. The
    // re-run child finds it set and writes to the parent's file instead of making its own
    // directory.
    if (!vesko::os::get_env("VESKO_CRITIC_TEST_TRACE", path)) {
        dir.emplace();
        path = (dir->path() / "trace.jsonl").string();
        vesko::os::set_env("VESKO_CRITIC_TEST_TRACE", path);
    }
    // The threadsafe death-test style starts the child by re-running the test binary, which is why
    // the path has to travel in the environment.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(write_verdicts_in_child(path), ::testing::ExitedWithCode(0), "");
    // Cleared so later tests and children do not reuse this path.
    vesko::os::unset_env("VESKO_CRITIC_TEST_TRACE");

    // One JSON record per line, in the order given to record_verdicts, each tagged with type
    // "critic_verdict".
    std::istringstream lines(vesko::testing::read_text(path));
    std::vector<json> records;
    for (std::string line; std::getline(lines, line);) records.push_back(json::parse(line));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["type"], "critic_verdict");
    EXPECT_EQ(records[0]["accept"], true);
    EXPECT_EQ(records[0]["unverified"], true);
    EXPECT_EQ(records[1]["accept"], false);
    EXPECT_EQ(records[1]["unverified"], false);
    EXPECT_EQ(records[1]["score"], 0.25);
    EXPECT_EQ(records[1]["critique"], "cite the file");
}

// ---------------------------------------------------------------------------
// The refine loop against a model, through query sessions
// ---------------------------------------------------------------------------

namespace qt = vesko::query::test;

// One query of the model; the reply text. Throws when the run fails, as a
// front end's verify or revise function does.
std::string ask(const ScriptedModelServer& server, const std::string& prompt,
                const std::string& history = "") {
    // Sends one prompt, with optional history, to the scripted server as an anthropic session and
    // collects its events for up to 30 s. Any end other than done throws, so a refused request
    // looks like a failing verify or revise function. An empty reply is a success returning "".
    vesko::query::Session::Options o = qt::options_for(server, "anthropic");
    o.prompt = prompt;
    o.history_json = history;
    auto session = vesko::query::Session::open(o);
    auto events = qt::collect(*session, 30s);
    if (session->state() != qt::State::done) throw std::runtime_error("critic test: model query failed");
    return qt::joined_text(events, qt::Event::kTextDelta);
}

// The text of the last user message of a recorded request.
std::string last_user_text(const vesko::testing::RecordedRequest& req) {
    // The last message of the request body; its string content, or its text blocks joined with no
    // separator.
    const json body = req.json();
    const json& content = body["messages"].back()["content"];
    if (content.is_string()) return content.get<std::string>();
    std::string out;
    for (const json& b : content) {
        if (b.value("type", "") == "text") out += b.value("text", "");
    }
    return out;
}

// Adapts refine to the scripted model. The verifier asks a fresh session with the reviewer prompt
// and parses the reply strictly or leniently at the threshold. The reviser sends the revision
// prompt with the stored conversation as history. Both lambdas capture this, so the ModelCritic
// must outlive the refine call.
struct ModelCritic {
    const ScriptedModelServer& server;
    bool strict = false;
    double threshold = 0.7;
    std::string conversation;  // the task and its answer so far

    vesko::critic::VerifyFn verifier() {
        return [this](const std::string& task, const std::string& answer) {
            const std::string reply = ask(server, vesko::critic::reviewer_prompt(task, answer));
            return strict ? vesko::critic::parse_verdict_strict(reply, threshold)
                          : vesko::critic::parse_verdict(reply, threshold);
        };
    }
    vesko::critic::ReviseFn reviser() {
        return [this](const std::string&, const std::string&, const std::string& critique) {
            return ask(server, vesko::critic::revise_prompt(critique), conversation);
        };
    }
};

const std::string kTask = "Write fact(n) for n >= 0.";
const std::string kFirst = "fact(n) = n * fact(n-1)";

std::string first_conversation() {
    // The first answer is split over two text blocks so that replace_final_answer later has to
    // merge them into one.
    return json::array({{{"role", "user"}, {"content", kTask}},
                        {{"role", "assistant"},
                         {"content", json::array({{{"type", "text"}, {"text", "Here:"}},
                                                  {{"type", "text"}, {"text", kFirst}}})}}})
        .dump();
}

// The server answers in script order: a rejecting review, the revised text, then an accepting
// review. That is one revision, two verdicts and exactly three requests.
TEST(CriticWithModel, RevisesUntilTheReviewerAccepts) {
    const std::string critique = "The base case fact(0) = 1 is missing.";
    const std::string revised = "fact(0) = 1; fact(n) = n * fact(n-1)";
    ScriptedModelServer server(json::array({
        {{"text", "VERDICT: revise\nSCORE: 0.3\nCRITIQUE: " + critique}},
        {{"text", revised}},
        {{"text", "VERDICT: accept\nSCORE: 0.95\nCRITIQUE: none"}},
    }));
    server.start();
    ModelCritic critic{server};
    critic.conversation = first_conversation();
    Config config = enabled(2);

    RefineResult r = vesko::critic::refine(kTask, kFirst, config, critic.verifier(), critic.reviser());
    EXPECT_TRUE(r.accepted);
    EXPECT_EQ(r.iterations, 1);
    EXPECT_EQ(r.answer, revised);
    ASSERT_EQ(r.verdicts.size(), 2u);
    EXPECT_FALSE(r.verdicts[0].accept);
    EXPECT_EQ(r.verdicts[0].critique, critique);
    EXPECT_DOUBLE_EQ(r.verdicts[1].score, 0.95);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(last_user_text(requests[0]), vesko::critic::reviewer_prompt(kTask, kFirst));
    EXPECT_EQ(last_user_text(requests[1]), vesko::critic::revise_prompt(critique));
    // The revision request carries the two history messages, the task and the first answer,
    // followed by the revision prompt.
    EXPECT_EQ(requests[1].json()["messages"].size(), 3u);  // task, answer, revision prompt
    EXPECT_EQ(last_user_text(requests[2]), vesko::critic::reviewer_prompt(kTask, revised));

    // The run's conversation then holds the new answer once.
    const std::string updated = vesko::critic::replace_final_answer(critic.conversation, r.answer);
    EXPECT_EQ(vesko::critic::last_assistant_text(updated), revised);
}

TEST(CriticWithModel, AlwaysRejectingReviewerStopsAtMaxIters) {
    // With repeat set, every request gets the same rejecting reply, including the revision
    // requests.
    ScriptedModelServer server(json{{"repeat", true},
                                    {"replies", json::array({{{"text", "VERDICT: reject\nSCORE: 0.1\nCRITIQUE: no"}}})}});
    server.start();
    ModelCritic critic{server};
    critic.strict = true;
    critic.conversation = first_conversation();

    RefineResult r = vesko::critic::refine(kTask, kFirst, enabled(2, true), critic.verifier(), critic.reviser());
    EXPECT_FALSE(r.accepted);
    EXPECT_EQ(r.iterations, 2);
    EXPECT_EQ(r.verdicts.size(), 3u);
    // Budget 2: review, revise, review, revise, review, which is five requests and three verdicts.
    EXPECT_EQ(server.request_count(), 5u);  // three reviews, two revisions
}

TEST(CriticWithModel, FailingReviewerIsFailOpenOrFailClosed) {
    // Fail-open: the reviewer's endpoint refuses; the answer goes through,
    // recorded as unverified.
    {
        // A 400 status ends the session in a state other than done, so ask throws inside the
        // verifier.
        ScriptedModelServer server(json::array({{{"status", 400}}}));
        server.start();
        ModelCritic critic{server};
        critic.conversation = first_conversation();
        RefineResult r = vesko::critic::refine(kTask, kFirst, enabled(1), critic.verifier(), critic.reviser());
        EXPECT_TRUE(r.accepted);
        ASSERT_EQ(r.verdicts.size(), 1u);
        EXPECT_TRUE(r.verdicts[0].unverified);
        EXPECT_EQ(vesko::critic::verdict_record(r.verdicts[0])["unverified"], true);
        EXPECT_EQ(r.answer, kFirst);
        EXPECT_EQ(server.request_count(), 1u);
    }
    // Fail-closed: the failure is a rejection; the revision is verified again.
    {
        // Fail-closed turns the refused review into a rejection. The second reply is taken as the
        // revision, and the third accepts it at 0.9, which clears 0.7 under the strict parser.
        ScriptedModelServer server(json::array({
            {{"status", 400}},
            {{"text", "fact(0) = 1; fact(n) = n * fact(n-1)"}},
            {{"text", "VERDICT: accept\nSCORE: 0.9\nCRITIQUE: none"}},
        }));
        server.start();
        ModelCritic critic{server};
        critic.strict = true;
        critic.conversation = first_conversation();
        RefineResult r = vesko::critic::refine(kTask, kFirst, enabled(1, true), critic.verifier(), critic.reviser());
        ASSERT_EQ(r.verdicts.size(), 2u);
        EXPECT_FALSE(r.verdicts[0].accept);
        EXPECT_TRUE(r.verdicts[0].unverified);
        EXPECT_EQ(r.verdicts[0].critique, vesko::critic::kFailClosedCritique);
        EXPECT_TRUE(r.accepted);
        EXPECT_FALSE(r.verdicts[1].unverified);
        EXPECT_EQ(r.iterations, 1);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(last_user_text(requests[1]),
                  vesko::critic::revise_prompt(vesko::critic::kFailClosedCritique));
    }
    // An empty review lets the answer through, unverified.
    {
        ScriptedModelServer server(json{{"repeat", true}, {"replies", json::array({{{"text", ""}}})}});
        server.start();
        // The empty reply is a completed query rather than a failure. The lenient parser then
        // turns it into an unverified acceptance, the same as an empty reply in the parser table.
        ASSERT_EQ(ask(server, "review"), "");  // a reply, not a failure
        ModelCritic critic{server};
        RefineResult r = vesko::critic::refine(kTask, kFirst, enabled(1), critic.verifier(), critic.reviser());
        EXPECT_TRUE(r.accepted);
        ASSERT_EQ(r.verdicts.size(), 1u);
        EXPECT_TRUE(r.verdicts[0].unverified);
    }
}

}  // namespace
