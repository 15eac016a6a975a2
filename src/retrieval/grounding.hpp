// Answer verification: the grounding verifier holds every citation of an
// answer against the locators of the evidence that was really retrieved,
// and a VerifierSet runs named verifiers over one answer and combines their
// verdicts. A verifier that is missing or throws gives a failing verdict
// with severity "error"; evaluate never throws.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "retrieval/hit.hpp"

namespace vesko::verification {

struct Artifact {
    std::string task;     // the user's prompt the answer responds to
    std::string content;  // the answer text
    std::string evidence_json;  // the evidence hits as JSON, for verifiers that want them
};

struct Verdict {
    std::string verifier;
    bool passed = false;
    double score = 0;       // 0..1 after evaluation
    std::string severity;   // "high" for ungrounded citations, "error" when missing or failed
    std::vector<std::string> issues;
    std::string revise_instruction;  // empty when none
    bool needs_review = false;
};

using Verifier = std::function<Verdict(const Artifact&)>;

struct CitationCheck {
    std::string citation;  // the bracketed text as written
    bool grounded = false;
    std::string reason;    // empty when grounded
};

// Every "[file:...]", "[kb:...]" or "[web:...]" of `text`, in order, checked
// byte for byte against the locators of `hits` as the evidence block shows
// them (repaired to UTF-8, and so is a citation that is not). A citation
// starts at its own "[file:", "[kb:" or "[web:" ("[see [file:a]" checks
// "[file:a]"), so an ungrounded one cannot hide behind a stray "["; a
// locator of the evidence is matched whole, brackets in its name and all,
// and any other citation runs to the bracket that closes it.
std::vector<CitationCheck> check_citations(std::string_view text, const std::vector<retrieval::Hit>& hits);

// A verifier named "grounding" that owns `hits`: it fails (score 0, severity
// "high", a revise instruction) when any citation is not grounded.
Verifier make_grounding_verifier(std::vector<retrieval::Hit> hits);

struct Evaluation {
    bool passed = false;
    bool needs_review = false;
    double score = 0;  // the mean verdict score
    std::vector<Verdict> verdicts;
    std::vector<std::string> revise_instructions;
};

class VerifierSet {
public:
    struct Entry {
        std::string name;
        Verifier verifier;  // may be empty
        bool required = false;
    };

    void add(std::string name, Verifier verifier, bool required);

    // Passes when at least one entry exists and every required verdict
    // passed; under policies 2 and 3 a verdict asking for review fails it too.
    Evaluation evaluate(const Artifact& artifact, std::int32_t policy) const;

    const std::vector<Entry>& entries() const noexcept { return entries_; }

private:
    std::vector<Entry> entries_;
};

}  // namespace vesko::verification
