/*
 * Tests the grounding verifier and `VerifierSet`. The grounding verifier checks every bracketed
 * citation in an answer against the locators of the retrieved hits. `VerifierSet` runs named
 * verifiers, some of them required, and folds their verdicts into one Evaluation under a review
 * policy. `judge` wraps an answer in an Artifact and applies a fresh verifier made from the given
 * hits. The case table covers how citations are found in prose: prefixes, stray and unclosed
 * brackets, brackets inside file names, repeated citations and repaired UTF-8.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "retrieval/grounding.hpp"

namespace vesko::verification {
namespace {

retrieval::Hit hit_at(std::string source, int line_start = 0, int line_end = 0) {
    retrieval::Hit h;
    h.span.source = std::move(source);
    h.span.line_start = line_start;
    h.span.line_end = line_end;
    return h;
}

// The task text is fixed. Only `content`, the answer, is judged against the hits.
Verdict judge(const std::vector<retrieval::Hit>& hits, const std::string& answer) {
    Artifact a;
    a.task = "q";
    a.content = answer;
    return make_grounding_verifier(hits)(a);
}

// A citation matches only the exact locator string of some hit, so `[file:src/a.c:L3]` fails
// against a hit spanning L3-L9. Each unmatched occurrence is reported separately. A bracket
// without a known prefix, or one never closed, is not a citation. A name is compared in its
// repaired form on both sides, so raw and repaired bytes both pass.
TEST(GroundingVerifier, CitationsHeldAgainstTheEvidenceLocators) {
    const std::vector<retrieval::Hit> evidence = {hit_at("src/a.c", 3, 9), hit_at("kb:notes/m1")};
    struct Case {
        const char* name;
        std::vector<retrieval::Hit> hits;
        const char* answer;
        std::vector<std::string> issues;
    };
    const std::string missing = ": citation not in retrieved evidence";
    const Case cases[] = {
        {"exact locator", evidence, "see [file:src/a.c:L3-L9] and [kb:notes/m1]", {}},
        {"other lines", evidence, "see [file:src/a.c:L3]", {"[file:src/a.c:L3]" + missing}},
        {"plain brackets are no citation", evidence, "[Note] see [kb:x]", {"[kb:x]" + missing}},
        {"no evidence, a citation", {}, "[web:https://x.org]", {"[web:https://x.org]" + missing}},
        {"no brackets", {}, "just prose", {}},
        {"cut off at the end", {}, "see [file:a.c", {}},
        {"written twice, reported twice", evidence, "[kb:y] [kb:y]", {"[kb:y]" + missing, "[kb:y]" + missing}},
        {"a stray bracket does not hide a citation", evidence, "[see [file:a.c:L1] ok",
         {"[file:a.c:L1]" + missing}},
        {"a stray bracket before a grounded one", evidence, "[see [file:src/a.c:L3-L9]", {}},
        // A name that is not UTF-8 is cited as the evidence block shows it.
        {"a repaired name as shown", {hit_at("caf\xE9.md")}, "see [file:caf\xEF\xBF\xBD.md]", {}},
        {"a raw name, repaired alike", {hit_at("caf\xE9.md")}, "see [file:caf\xE9.md]", {}},
        // Brackets in a file name belong to its locator, both ways.
        {"a closing bracket in a retrieved name", {hit_at("docs/notes]v2.md")}, "see [file:docs/notes]v2.md].", {}},
        {"brackets in a retrieved name", {hit_at("docs/a [v2].md", 4)}, "see [file:docs/a [v2].md:L4]", {}},
        {"brackets in a name never retrieved", {hit_at("docs/a [v2].md")}, "see [file:docs/made up [v9].md].",
         {"[file:docs/made up [v9].md]" + missing}},
        {"a grounded name's head is no other citation", {hit_at("docs/a]b.md")}, "[file:docs/a] and [file:docs/a]b.md]",
         {"[file:docs/a]" + missing}},
        {"a repaired name never retrieved", {hit_at("caf\xE9.md")}, "see [file:tea\xEF\xBF\xBD.md]",
         {"[file:tea\xEF\xBF\xBD.md]" + missing}},
    };
    // A failing verdict has score 0, severity "high" and a revise instruction. A passing one has
    // score 1, empty severity and no instruction. Its name is always "grounding".
    for (const Case& c : cases) {
        const Verdict v = judge(c.hits, c.answer);
        EXPECT_EQ(v.verifier, "grounding") << c.name;
        EXPECT_EQ(v.issues, c.issues) << c.name;
        EXPECT_EQ(v.passed, c.issues.empty()) << c.name;
        EXPECT_EQ(v.score, c.issues.empty() ? 1.0 : 0.0) << c.name;
        EXPECT_EQ(v.severity, c.issues.empty() ? "" : "high") << c.name;
        EXPECT_EQ(v.revise_instruction.empty(), c.issues.empty()) << c.name;
    }
}

// An empty set does not pass, asks for review and scores 0. Broken verifiers become failing
// verdicts instead of escaping. A std::exception gives "verifier exception: <what>", any other
// thrown value gives "verifier exception", and an empty Verifier gives "verifier unavailable".
// Verdicts keep the order of `add`.
TEST(VerifierSet, CombinesVerdictsAndSurvivesBrokenVerifiers) {
    Artifact a;
    a.content = "fine";

    const Evaluation empty = VerifierSet{}.evaluate(a, 1);
    EXPECT_FALSE(empty.passed);
    EXPECT_TRUE(empty.needs_review);
    EXPECT_EQ(empty.score, 0);

    VerifierSet set;
    set.add("grounding", make_grounding_verifier({}), true);
    set.add("style", [](const Artifact&) -> Verdict { throw std::runtime_error("boom"); }, false);
    set.add("odd", [](const Artifact&) -> Verdict { throw 7; }, false);
    set.add("gone", Verifier{}, false);
    const Evaluation e = set.evaluate(a, 1);
    EXPECT_TRUE(e.passed);  // only the required entry decides
    // The score is the mean over all four verdicts: the grounding verdict scores 1 and the three
    // broken ones 0, so 1/4.
    EXPECT_DOUBLE_EQ(e.score, 0.25);
    ASSERT_EQ(e.verdicts.size(), 4u);
    EXPECT_EQ(e.verdicts[1].verifier, "style");
    EXPECT_EQ(e.verdicts[1].issues, std::vector<std::string>{"verifier exception: boom"});
    EXPECT_EQ(e.verdicts[1].severity, "error");
    EXPECT_EQ(e.verdicts[2].issues, std::vector<std::string>{"verifier exception"});
    EXPECT_EQ(e.verdicts[3].issues, std::vector<std::string>{"verifier unavailable"});

    VerifierSet strict;
    strict.add("grounding", make_grounding_verifier({}), true);
    a.content = "see [file:x.c]";
    const Evaluation failed = strict.evaluate(a, 1);
    EXPECT_FALSE(failed.passed);
    // The one required grounding verdict fails on an unretrieved citation and contributes the only
    // revise instruction.
    EXPECT_EQ(failed.revise_instructions.size(), 1u);
}

// A score above 1 is clamped to 1, and the verdict's review request is carried into every
// evaluation. Only policies 2 and 3 turn that request into a failure. An empty verifier name is
// accepted.
TEST(VerifierSet, ReviewRequestsFailOnlyUnderPolicies2And3) {
    VerifierSet set;
    set.add("", [](const Artifact&) {
        Verdict v;
        v.passed = true;
        v.score = 3.0;  // held to 1
        v.needs_review = true;
        return v;
    }, true);
    for (int policy : {0, 1, 2, 3, 4}) {
        const Evaluation e = set.evaluate(Artifact{}, policy);
        EXPECT_TRUE(e.needs_review) << policy;
        EXPECT_EQ(e.passed, policy != 2 && policy != 3) << policy;
        EXPECT_DOUBLE_EQ(e.score, 1.0) << policy;
    }
}

}  // namespace
}  // namespace vesko::verification
