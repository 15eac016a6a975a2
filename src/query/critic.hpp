// The critic: judges a finished answer against its task and, when it falls
// short, has the agent revise it a bounded number of times.
//
// This header supplies the pieces: the reviewer and revision prompts, two
// parsers that turn a reviewer's reply into a Verdict (a lenient one and a
// strict one), the refine loop that alternates verification and revision,
// the two conversation helpers that read and rewrite the final assistant
// text, and the writer of the "critic_verdict" records. The model calls are
// not made here: the caller hands refine a verify and a revise function.
//
// Nothing here throws to its caller or keeps shared state. refine calls the
// caller's functions on the calling thread, one at a time; they may block.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>


namespace vesko::critic {

struct Config {
    bool enabled = false;
    std::int32_t max_iters = 1;  // revisions allowed
    double threshold = 0.7;      // lowest score an accepted answer may have
    std::string model;           // the model the caller reviews with
    bool fail_closed = false;    // a verifier that fails counts as a rejection
};

struct Verdict {
    bool accept = false;
    double score = 0.0;  // 0 to 1
    std::string critique;
    // No judgement was obtained: the verifier threw, the reviewer's reply was
    // empty, or (strict parser) it was not a valid verdict. An unverified
    // verdict may still accept (fail-open); records keep the distinction.
    bool unverified = false;
};

// Takes the task and the answer; may throw.
using VerifyFn = std::function<Verdict(const std::string& task, const std::string& answer)>;
// Takes the task, the current answer and the critique; returns the revised
// answer (empty: no revision); may throw.
using ReviseFn = std::function<std::string(const std::string& task, const std::string& answer,
                                           const std::string& critique)>;

struct RefineResult {
    std::string answer;           // the final answer
    std::int32_t iterations = 0;  // revisions made
    bool accepted = false;
    std::vector<Verdict> verdicts;  // every verdict obtained, in order
};

// The fixed critiques.
inline constexpr std::string_view kLenientRejectCritique =
    "The answer did not meet the quality bar; improve correctness and completeness.";
inline constexpr std::string_view kInvalidVerdictCritique =
    "Verifier returned an invalid or incomplete verdict.";
inline constexpr std::string_view kStrictRejectCritique =
    "The verifier rejected the answer; revise and provide new evidence.";
inline constexpr std::string_view kFailClosedCritique =
    "Verifier unavailable under fail-closed policy.";

std::string reviewer_prompt(std::string_view task, std::string_view answer);
std::string revise_prompt(std::string_view critique);

// Lenient: a reply without a usable verdict line is judged by its words; an
// empty reply accepts (score 1.0) and is marked unverified.
Verdict parse_verdict(std::string_view reply, double threshold);
// Strict: anything but a complete, well-formed verdict is a rejection with
// kInvalidVerdictCritique, marked unverified.
Verdict parse_verdict_strict(std::string_view reply, double threshold);

// Alternates verify and revise: verify at most max_iters + 1 times, revise at
// most max_iters times. A verifier that throws lets the answer through
// unverified, or rejects it under fail_closed (also unverified). A reviser
// that throws ends the loop with the current answer. Never throws.
RefineResult refine(const std::string& task, const std::string& first_answer, const Config& config,
                    const VerifyFn& verify, const ReviseFn& revise);

// The text of the last assistant message of a conversation (a JSON array of
// messages): a string content, or the texts of its text blocks joined with
// line feeds; empty when there is none or the text is not a conversation.
std::string last_assistant_text(std::string_view conversation);

// The conversation with the last assistant message's text replaced by
// `answer`: a string (or missing) content becomes the answer; in a block
// list the first text block takes the answer and the other text blocks are
// removed (other blocks stay where they are), or a text block is appended
// when there is none. Anything it cannot rewrite comes back unchanged.
std::string replace_final_answer(std::string_view conversation, std::string_view answer);

// The "critic_verdict" record of one verdict:
// {"accept", "critique", "score", "unverified"}.
nlohmann::json verdict_record(const Verdict& verdict);

// Writes one "critic_verdict" record per verdict, in order, to the trace
// event file (vesko::trace_file::write_event; nothing when it is off).
void record_verdicts(const std::vector<Verdict>& verdicts) noexcept;

}  // namespace vesko::critic
