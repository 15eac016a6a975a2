/*
 * Tests how a retrieved hit's source span becomes a bracketed locator, and how a list of hits is
 * rendered into a size-limited evidence block. `hit_at` builds hits with only the span set.
 * `entry_of` rebuilds an expected block entry from the same `hit_locator`, so the block tests
 * follow the locator rules rather than restating them. Both the locator and the block must turn
 * invalid UTF-8 into replacement characters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.hpp"
#include "retrieval/evidence.hpp"

namespace vesko::retrieval {
namespace {

// Only the span is filled; text, provider and score keep their defaults. A line or page of 0 means
// "none" in the locator cases below.
Hit hit_at(std::string source, int line_start = 0, int line_end = 0, int page = 0) {
    Hit h;
    h.span = SourceSpan{std::move(source), line_start, line_end, page};
    return h;
}

TEST(HitLocator, FormsBySource) {
    struct Case {
        Hit hit;
        const char* expected;
    };
    const Case cases[] = {
        {hit_at("src/a.c", 3, 9), "[file:src/a.c:L3-L9]"},
        {hit_at("src/a.c", 3, 3), "[file:src/a.c:L3]"},
        {hit_at("src/a.c", 3, 1), "[file:src/a.c:L3]"},
        {hit_at("src/a.c", 0, 0, 4), "[file:src/a.c:p4]"},
        {hit_at("src/a.c", 2, 0, 4), "[file:src/a.c:L2]"},
        {hit_at("src/a.c"), "[file:src/a.c]"},
        {hit_at("https://x.org/p", 3, 9), "[web:https://x.org/p]"},
        {hit_at("http://x.org/p"), "[web:http://x.org/p]"},
        {hit_at("HTTPS://x.org/p"), "[file:HTTPS://x.org/p]"},
        {hit_at("kb:notes/m0000000000000001", 5, 6), "[kb:notes/m0000000000000001]"},
        {hit_at("caf\xE9.md", 2, 4), "[file:caf\xEF\xBF\xBD.md:L2-L4]"},  // repaired, as the block shows it
    };
    for (const Case& c : cases) EXPECT_EQ(hit_locator(c.hit), c.expected) << c.expected;
}

// One expected entry: a newline, a `###` heading with the locator, provider and score joined by
// UTF-8 middle dots, then the text. The score has six decimals, so 1/61 prints as 0.016393.
std::string entry_of(const Hit& h, const std::string& score) {
    return "\n### " + hit_locator(h) + " \xC2\xB7 " + h.provider + " \xC2\xB7 score=" + score + "\n" + h.text + "\n";
}

TEST(EvidenceBlock, EntriesWithinTheBudget) {
    Hit a = hit_at("src/a.c", 3, 9);
    a.text = "int a;";
    a.provider = "rag:0";
    a.score = 1.0 / 61.0;
    Hit b = hit_at("kb:notes/m1");
    b.text = "remember";
    b.provider = "memory";
    b.score = 2;
    const std::string heading = kEvidenceHeading;
    const std::string ea = entry_of(a, "0.016393");
    const std::string eb = entry_of(b, "2.000000");

    // With no hits the result is empty, not even the heading.
    EXPECT_EQ(render_evidence_block({}, 100000), "");
    EXPECT_EQ(render_evidence_block({a, b}, 100000), heading + ea + eb);
    // Exactly fitting entries are kept; the next byte of budget decides.
    EXPECT_EQ(render_evidence_block({a, b}, heading.size() + ea.size() + eb.size()), heading + ea + eb);
    // One byte short of everything, entry b no longer fits. The omission note takes its place
    // after a, so entries are cut whole and never truncated mid-text.
    EXPECT_EQ(render_evidence_block({a, b}, heading.size() + ea.size() + eb.size() - 1),
              heading + ea + kEvidenceOmitted);
    // Too small for the first entry: the heading stands, then the note.
    EXPECT_EQ(render_evidence_block({a, b}, 10), heading + kEvidenceOmitted);
}

// Both the source name and the text carry broken bytes. The check is that the whole rendered block
// is valid UTF-8 and that the half character in the text became U+FFFD.
TEST(EvidenceBlock, BrokenUtf8InEvidenceIsRepaired) {
    Hit h = hit_at("src/\xFF.c", 1, 2);
    h.text = "cut \xE2\x82";  // a character cut in half
    h.provider = "codebase";
    const std::string block = render_evidence_block({h}, 100000);
    EXPECT_TRUE(text::is_valid_utf8(block));
    EXPECT_NE(block.find("cut \xEF\xBF\xBD"), std::string::npos);
}

}  // namespace
}  // namespace vesko::retrieval
