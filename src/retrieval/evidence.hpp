// Citation locators and the evidence block. Every retrieved item reaches the
// model under a short bracketed locator ([file:src/a.c:L3-L9], [kb:ns/id],
// [web:https://...]); the model is asked to cite them, and the grounding
// verifier accepts exactly these texts.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "retrieval/hit.hpp"

namespace vesko::retrieval {

// The heading the block always starts with.
inline constexpr const char* kEvidenceHeading = "## Retrieved evidence (cite these locators)\n";
// Appended, in place of the next entry, when that entry would pass the budget.
inline constexpr const char* kEvidenceOmitted = "\n[additional retrieval evidence omitted by context budget]\n";

// The locator as the model sees it: always valid UTF-8, a source name that is
// not being repaired byte by byte (U+FFFD), the same bytes the evidence block
// shows, so a citation the model copies from the block matches.
std::string hit_locator(const Hit& hit);

// "" for no hits. Otherwise the heading and one entry per hit in order,
// "\n### <locator> · <provider> · score=<%f>\n<text>\n", while the block
// stays within `budget` bytes; the omission note may pass it. Text that is
// not valid UTF-8 is repaired first, so the block always is.
std::string render_evidence_block(const std::vector<Hit>& hits, std::size_t budget);

}  // namespace vesko::retrieval
