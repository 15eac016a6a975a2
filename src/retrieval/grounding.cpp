/*
 * Checks the citations in an answer against the locators of the retrieved hits, and runs a set of
 * verifiers over an artifact. check_citations finds every bracketed text that starts like a
 * locator and marks it grounded only when it begins with one of the hits' locators.
 * make_grounding_verifier turns the ungrounded ones into issues. VerifierSet::evaluate runs each
 * registered verifier, turns a missing verifier or a thrown exception into a failed verdict, and
 * combines the verdicts into one evaluation.
 */
#include "retrieval/grounding.hpp"

#include <algorithm>
#include <exception>
#include <unordered_set>

#include "base/text.hpp"
#include "retrieval/evidence.hpp"

namespace vesko::verification {
namespace {

constexpr const char* kNotRetrieved = "citation not in retrieved evidence";
constexpr const char* kReviseUngrounded =
    "Remove or correct citations not present in the retrieved evidence; only cite locators that were actually "
    "retrieved.";

bool is_citation(std::string_view candidate) {
    for (std::string_view prefix : {"[file:", "[kb:", "[web:"}) {
        if (candidate.substr(0, prefix.size()) == prefix) return true;
    }
    return false;
}

Verdict failed_verdict(const std::string& name, std::string issue) {
    Verdict v;
    v.verifier = name;
    v.passed = false;
    v.score = 0;
    v.severity = "error";
    v.issues.push_back(std::move(issue));
    return v;
}

}  // namespace

std::vector<CitationCheck> check_citations(std::string_view text, const std::vector<retrieval::Hit>& hits) {
    std::vector<std::string> locators;
    locators.reserve(hits.size());
    for (const retrieval::Hit& hit : hits) locators.push_back(retrieval::hit_locator(hit));
    // The locators are valid UTF-8; an answer that is not is read in its
    // repaired form, as it would be shown.
    std::string repaired;
    if (!text::is_valid_utf8(text)) {
        repaired = text::sanitize_utf8(text).text;
        text = repaired;
    }
    std::vector<CitationCheck> out;
    // A '[' that does not start a citation moves the search on by one byte. A citation moves it
    // past its own end, so citations never overlap.
    for (std::size_t open = text.find('['); open != std::string_view::npos; open = text.find('[', open)) {
        const std::string_view rest = text.substr(open);
        if (!is_citation(rest)) {
            ++open;
            continue;
        }
        // A locator of the evidence written here, brackets in its file name
        // and all (the longest, when one begins another).
        std::size_t known = 0;
        for (const std::string& locator : locators) {
            if (locator.size() > known && rest.substr(0, locator.size()) == locator) known = locator.size();
        }
        std::size_t end = known;
        if (end == 0) {
            // Any other citation runs to the bracket that closes it, so a
            // name with brackets inside is checked whole; without one, to
            // the first closing bracket.
            std::size_t depth = 0;
            for (std::size_t k = 0; k < rest.size() && end == 0; ++k) {
                if (rest[k] == '[') ++depth;
                // The scan begins on the opening bracket, so the depth is at least 1 before any
                // ']' is seen. "[file:a[1].c]" reaches depth 2 and returns to 0 only at its last
                // byte, so the whole name is checked.
                if (rest[k] == ']' && --depth == 0) end = k + 1;
            }
            if (end == 0) end = rest.find(']') == std::string_view::npos ? 0 : rest.find(']') + 1;
            if (end == 0) break;  // cut off at the end of the text
        }
        CitationCheck check;
        check.citation = std::string(rest.substr(0, end));
        // Only an exact prefix match with a known locator counts; the same citation written twice
        // gives two checks.
        check.grounded = known != 0;
        if (!check.grounded) check.reason = kNotRetrieved;
        out.push_back(std::move(check));
        open += end;
    }
    return out;
}

Verifier make_grounding_verifier(std::vector<retrieval::Hit> hits) {
    return [hits = std::move(hits)](const Artifact& artifact) {
        Verdict v;
        v.verifier = "grounding";
        v.passed = true;
        v.score = 1.0;
        // An answer without citations passes with score 1. Each ungrounded citation adds one issue
        // of the form "<citation>: <reason>".
        for (const CitationCheck& check : check_citations(artifact.content, hits)) {
            if (!check.grounded) v.issues.push_back(check.citation + ": " + check.reason);
        }
        if (!v.issues.empty()) {
            v.passed = false;
            v.score = 0.0;
            v.severity = "high";
            v.revise_instruction = kReviseUngrounded;
        }
        return v;
    };
}

void VerifierSet::add(std::string name, Verifier verifier, bool required) {
    entries_.push_back(Entry{std::move(name), std::move(verifier), required});
}

Evaluation VerifierSet::evaluate(const Artifact& artifact, std::int32_t policy) const {
    Evaluation eval;
    // An empty set starts as failed, gets score 0 and is flagged for review.
    bool ok = !entries_.empty();
    double sum = 0;
    for (const Entry& entry : entries_) {
        Verdict verdict;
        if (!entry.verifier) {
            verdict = failed_verdict(entry.name, "verifier unavailable");
        } else {
            try {
                verdict = entry.verifier(artifact);
                if (verdict.verifier.empty()) verdict.verifier = entry.name;
            } catch (const std::exception& e) {
                verdict = failed_verdict(entry.name, std::string("verifier exception: ") + e.what());
            } catch (...) {
                verdict = failed_verdict(entry.name, "verifier exception");
            }
        }
        // Scores are clamped to [0, 1] before averaging, so one out-of-range verdict cannot push
        // the mean outside that range.
        verdict.score = std::clamp(verdict.score, 0.0, 1.0);
        sum += verdict.score;
        // A failing verifier that is not required lowers only the mean score, not the pass.
        if (entry.required && !verdict.passed) ok = false;
        if (verdict.needs_review) eval.needs_review = true;
        if (!verdict.revise_instruction.empty()) eval.revise_instructions.push_back(verdict.revise_instruction);
        eval.verdicts.push_back(std::move(verdict));
    }
    eval.score = entries_.empty() ? 0 : sum / static_cast<double>(entries_.size());
    // Under policy 2 or 3, a verdict asking for review also fails the evaluation; other policies
    // only report it.
    const bool review_blocks = policy == 2 || policy == 3;
    eval.passed = ok && !(review_blocks && eval.needs_review);
    if (entries_.empty()) eval.needs_review = true;
    return eval;
}

}  // namespace vesko::verification
