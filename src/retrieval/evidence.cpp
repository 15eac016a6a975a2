/*
 * Builds bracketed locators from the source span of a hit and renders hits into one evidence block
 * under a byte budget. Any text that is not valid UTF-8 is sanitized.
 */
#include "retrieval/evidence.hpp"

#include <cstdio>

#include "base/text.hpp"

namespace vesko::retrieval {

namespace {

std::string raw_locator(const Hit& hit) {
    const SourceSpan& span = hit.span;
    if (span.source.rfind("http://", 0) == 0 || span.source.rfind("https://", 0) == 0) return "[web:" + span.source + "]";
    if (span.source.rfind("kb:", 0) == 0) return "[" + span.source + "]";
    std::string out = "[file:" + span.source;
    if (span.line_start > 0) {
        out += ":L" + std::to_string(span.line_start);
        if (span.line_end > span.line_start) out += "-L" + std::to_string(span.line_end);
    } else if (span.page > 0) {
        out += ":p" + std::to_string(span.page);
    }
    out += "]";
    return out;
}

}  // namespace

std::string hit_locator(const Hit& hit) {
    std::string out = raw_locator(hit);
    if (!text::is_valid_utf8(out)) out = text::sanitize_utf8(out).text;
    return out;
}

std::string render_evidence_block(const std::vector<Hit>& hits, std::size_t budget) {
    if (hits.empty()) return {};
    std::string block = kEvidenceHeading;
    for (const Hit& hit : hits) {
        char score[64];
        std::snprintf(score, sizeof score, "%f", hit.score);
        std::string entry = "\n### " + hit_locator(hit) + " \xC2\xB7 " + hit.provider + " \xC2\xB7 score=" + score +
                            "\n" + hit.text + "\n";
        if (!text::is_valid_utf8(entry)) entry = text::sanitize_utf8(entry).text;
        // The heading counts toward the budget, and the first entry that does not fit ends the
        // block, so later, shorter hits are never tried.
        if (block.size() + entry.size() > budget) {
            block += kEvidenceOmitted;
            break;
        }
        block += entry;
    }
    return block;
}

}  // namespace vesko::retrieval
