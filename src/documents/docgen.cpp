/*
 * Drafts a document section by section and gates each draft. Bodies are split into lower-cased
 * ASCII word tokens. Consecutive tokens are hashed into shingles: repeated shingles inside one
 * body measure self-repetition, and shingles already in `fingerprints_` measure copying from
 * earlier sections. `run` calls `run_section` per spec, which retrieves knowledge once and then
 * loops draft → `check_section` until a pass or the retry limit. Only a passing draft's shingles
 * are merged into `fingerprints_`, which stays sorted so `duplicate_share` can binary-search it.
 * `place_knowledge` is separate: it maps knowledge records to sections by keyword overlap.
 */
#include "documents/docgen.hpp"

#include <algorithm>
#include <cstdio>
#include <unordered_set>
#include <utility>

#include <xxhash.h>

#include "diagnostics/span.hpp"

namespace vesko::docgen {
namespace {

// Bytes of multibyte UTF-8 characters are not word bytes, so they end a token just like
// punctuation.
bool is_word_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The buffer truncates very long text; %f prints six decimals, e.g. "… 0.600000 exceeds 0.500000".
std::string ratio_finding(const char* what, double ratio, double limit) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s %f exceeds %f", what, ratio, limit);
    return buf;
}

void take_draft(SectionResult& out, const SectionDraft& draft) {
    out.id = draft.id;
    out.heading = draft.heading;
    out.body = draft.body;
    out.citations = draft.citations;
}

// `attempts`, `accepted` and `needs_review` are left for `run_section` to set.
void take_report(SectionResult& out, const GateReport& report) {
    out.passed = report.passed;
    out.grounded = report.grounded;
    out.repetition_ratio = report.repetition_ratio;
    out.duplicate_ratio = report.duplicate_ratio;
    out.on_topic = report.on_topic;
    out.findings = report.findings;
}

}  // namespace

std::vector<std::string> keyword_tokens(std::string_view text) {
    std::vector<std::string> out;
    std::string current;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_word_byte(c)) {
            // Upper-case letters are shifted by arithmetic: 'Q' becomes 'q'; digits and lower-case
            // pass unchanged.
            current.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : ch);
        } else if (!current.empty()) {
            out.push_back(std::move(current));
            // Clearing puts the moved-from string back into a known empty state before it is
            // reused.
            current.clear();
        }
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

bool same_word(std::string_view a, std::string_view b) {
    if (a == b) return true;
    const std::size_t shorter = std::min(a.size(), b.size());
    if (shorter < 4) return false;
    std::size_t common = 0;
    while (common < shorter && a[common] == b[common]) ++common;
    // Because `shorter` is at least 4 here, `shorter - 2` cannot underflow. Example:
    // "retry"/"retries" gives shorter 5, common 4, needed max(4,3)=4, so they match; "cat"/"cats"
    // is rejected by the length test.
    return common >= std::max<std::size_t>(4, shorter - 2);
}

namespace {

// Words too common to tell sections apart.
bool is_common_word(std::string_view word) {
    static constexpr std::string_view kCommon[] = {"and",  "are",  "for",  "from", "how", "into", "not",
                                                   "that", "the",  "this", "what", "when", "why", "with",
                                                   "you",  "your", "our",  "its",  "can",  "use"};
    // Words of one or two letters never become keywords.
    if (word.size() < 3) return true;
    return std::find(std::begin(kCommon), std::end(kCommon), word) != std::end(kCommon);
}

std::vector<std::string> section_keywords(const SectionSpec& spec) {
    std::vector<std::string> out;
    for (const std::string_view text : {std::string_view(spec.heading), std::string_view(spec.topic)}) {
        for (std::string& token : keyword_tokens(text)) {
            // Duplicates are removed by exact equality, not `same_word`, so "retry" and "retries"
            // can both be kept.
            if (is_common_word(token) || std::find(out.begin(), out.end(), token) != out.end()) continue;
            out.push_back(std::move(token));
        }
    }
    return out;
}

bool has_word(const std::vector<std::string>& tokens, std::string_view word) {
    return std::any_of(tokens.begin(), tokens.end(), [&](const std::string& t) { return same_word(t, word); });
}

}  // namespace

std::vector<std::vector<std::size_t>> place_knowledge(const std::vector<SectionSpec>& sections,
                                                      const std::vector<Knowledge>& knowledge) {
    std::vector<std::vector<std::size_t>> placed(sections.size());
    if (sections.empty()) return placed;
    std::vector<std::vector<std::string>> keywords;
    keywords.reserve(sections.size());
    for (const SectionSpec& spec : sections) keywords.push_back(section_keywords(spec));

    std::vector<std::size_t> unmatched;
    for (std::size_t r = 0; r < knowledge.size(); ++r) {
        const std::vector<std::string> title = keyword_tokens(knowledge[r].title);
        const std::vector<std::string> body = keyword_tokens(knowledge[r].body);
        // Starting at score 0 with a strict `>` below means a tie keeps the earliest section, and
        // a record scoring 0 everywhere is left unmatched.
        std::size_t best = 0;
        std::uint64_t best_score = 0;
        for (std::size_t s = 0; s < sections.size(); ++s) {
            std::uint64_t score = 0;
            // Each keyword counts once per record: 2 if it is in the title, otherwise 1 if it is
            // in the body. Example: keywords {retry, backoff}, title "Retries", body "backoff
            // delay" scores 2+1=3.
            for (const std::string& word : keywords[s]) {
                if (has_word(title, word)) {
                    score += 2;
                } else if (has_word(body, word)) {
                    score += 1;
                }
            }
            if (score > best_score) {
                best = s;
                best_score = score;
            }
        }
        if (best_score == 0) {
            unmatched.push_back(r);
        } else {
            placed[best].push_back(r);
        }
    }
    // Unmatched records fill only the sections that are still empty after scoring, one each. Any
    // unmatched records left over are not placed.
    auto next = unmatched.begin();
    for (std::size_t s = 0; s < sections.size() && next != unmatched.end(); ++s) {
        if (placed[s].empty()) placed[s].push_back(*next++);
    }
    return placed;
}

std::vector<std::uint64_t> shingle_hashes(std::string_view text, std::uint32_t n) {
    const std::vector<std::string> tokens = keyword_tokens(text);
    std::vector<std::uint64_t> out;
    if (tokens.empty()) return out;
    // An n of 0 is treated as 1.
    const std::size_t size = n < 1 ? 1 : n;
    auto hash_run = [&](std::size_t from, std::size_t count) {
        std::string joined;
        // Every token is followed by a blank, so "ab c" and "a bc" hash differently.
        for (std::size_t i = from; i < from + count; ++i) {
            joined += tokens[i];
            joined += ' ';
        }
        return static_cast<std::uint64_t>(XXH3_64bits_withSeed(joined.data(), joined.size(), 0));
    };
    // Text shorter than one shingle still yields one hash, so short bodies can still be found as
    // duplicates.
    if (tokens.size() < size) {
        out.push_back(hash_run(0, tokens.size()));
        return out;
    }
    out.reserve(tokens.size() - size + 1);
    for (std::size_t i = 0; i + size <= tokens.size(); ++i) out.push_back(hash_run(i, size));
    return out;
}

// Example: hashes {A,B,A,A} have 2 distinct values, giving (4-2)/4 = 0.5.
double repetition_ratio(const std::vector<std::uint64_t>& hashes) {
    if (hashes.size() < 2) return 0;
    const std::unordered_set<std::uint64_t> distinct(hashes.begin(), hashes.end());
    return static_cast<double>(hashes.size() - distinct.size()) / static_cast<double>(hashes.size());
}

Pipeline::Pipeline(RetrieveFn retrieve, DraftFn draft, PipelineOptions options)
    : retrieve_(std::move(retrieve)), draft_(std::move(draft)), options_(options) {}

// Relies on `fingerprints_` being sorted. Each occurrence in `hashes` is counted, so 3 of 4 hashes
// already stored gives 0.75.
double Pipeline::duplicate_share(const std::vector<std::uint64_t>& hashes) const {
    if (hashes.empty()) return 0;
    std::size_t seen = 0;
    for (const std::uint64_t h : hashes) {
        if (std::binary_search(fingerprints_.begin(), fingerprints_.end(), h)) ++seen;
    }
    return static_cast<double>(seen) / static_cast<double>(hashes.size());
}

// Sorting the new hashes and merging them into the sorted store keeps it ordered without
// re-sorting everything. Repeats are kept.
void Pipeline::remember(std::vector<std::uint64_t> hashes) {
    std::sort(hashes.begin(), hashes.end());
    const auto middle = static_cast<std::ptrdiff_t>(fingerprints_.size());
    fingerprints_.insert(fingerprints_.end(), hashes.begin(), hashes.end());
    std::inplace_merge(fingerprints_.begin(), fingerprints_.begin() + middle, fingerprints_.end());
}

GateReport Pipeline::check_section(const SectionDraft& draft, const SectionSpec& spec,
                                   const std::vector<Knowledge>& knowledge) const {
    GateReport report;
    auto fail = [&report](std::string finding) {
        report.passed = false;
        report.findings.push_back(std::move(finding));
    };

    // Every citation must equal some knowledge id exactly; each unknown one adds its own finding.
    if (options_.check_citations) {
        for (const std::string& citation : draft.citations) {
            const bool known = std::any_of(knowledge.begin(), knowledge.end(),
                                           [&](const Knowledge& k) { return k.id == citation; });
            if (!known) {
                fail("ungrounded citation: " + citation);
                report.grounded = false;
            }
        }
        // A draft with no citations passes this check only when no knowledge was retrieved.
        if (draft.citations.empty() && !knowledge.empty()) {
            fail("no citations despite available grounding");
            report.grounded = false;
        }
    }

    // Length is counted in bytes, not characters.
    if (draft.body.size() < options_.min_chars) {
        fail("section too short (" + std::to_string(draft.body.size()) + " chars)");
    }

    const std::vector<std::uint64_t> hashes = shingle_hashes(draft.body, options_.shingle_size);
    report.repetition_ratio = repetition_ratio(hashes);
    if (report.repetition_ratio > options_.max_repetition_ratio) {
        fail(ratio_finding("intra-section repetition ratio", report.repetition_ratio, options_.max_repetition_ratio));
    }

    // The draft's own shingles are not yet stored, so it is compared only with bodies accepted
    // before it.
    report.duplicate_ratio = duplicate_share(hashes);
    if (report.duplicate_ratio > options_.max_duplicate_ratio) {
        fail(ratio_finding("cross-section duplicate ratio", report.duplicate_ratio, options_.max_duplicate_ratio));
    }

    // When called from `run_section`, the heading was already filled from the spec, so this fails
    // only if both are empty.
    if (draft.heading.empty()) {
        fail("missing heading");
        report.on_topic = false;
    }

    // Exact token match, unlike `same_word` in placement. One topic token in the body is enough,
    // including common words such as "the".
    if (options_.check_topic && !spec.topic.empty()) {
        const std::vector<std::string> wanted = keyword_tokens(spec.topic);
        const std::vector<std::string> body_tokens = keyword_tokens(draft.body);
        const std::unordered_set<std::string> present(body_tokens.begin(), body_tokens.end());
        const bool mentioned =
            std::any_of(wanted.begin(), wanted.end(), [&](const std::string& t) { return present.count(t) != 0; });
        if (!mentioned) {
            fail("off-topic: no topic keyword in body");
            report.on_topic = false;
        }
    }
    return report;
}

SectionResult Pipeline::run_section(const SectionSpec& spec) {
    vesko::trace::Span span("docgen.section");
    span.set_attribute("section.id", spec.id);
    span.set_attribute("section.heading", spec.heading);

    // Knowledge is fetched once and reused for every attempt. Without a retrieve callback it is
    // empty, which also turns off the "no citations" failure.
    const std::vector<Knowledge> knowledge =
        retrieve_ ? retrieve_(spec.topic, options_.top_k) : std::vector<Knowledge>();

    SectionResult result;
    SectionDraft last_draft;
    GateReport last_report;
    bool drafted = false;
    // With negative `max_retries` no draft is made: attempts stays 0 and the result keeps empty
    // fields, marked for review.
    if (options_.max_retries >= 0) {
        for (std::int32_t attempt = 0;; ++attempt) {
            result.attempts = attempt + 1;
            // Without a draft callback the empty body fails `min_chars` unless that is 0.
            SectionDraft draft = draft_ ? draft_(spec, knowledge, attempt) : SectionDraft();
            draft.id = spec.id;
            if (draft.heading.empty()) draft.heading = spec.heading;
            GateReport report = check_section(draft, spec, knowledge);
            if (report.passed) {
                take_draft(result, draft);
                take_report(result, report);
                result.accepted = true;
                // The cap is checked before adding, and a whole body is added at once. With max
                // 100 and 99 stored, a 50-shingle body leaves 149.
                if (options_.max_fingerprints == 0 || fingerprints_.size() < options_.max_fingerprints) {
                    remember(shingle_hashes(draft.body, options_.shingle_size));
                }
                span.set_attribute("attempts", result.attempts);
                span.set_attribute("chars", static_cast<std::uint64_t>(draft.body.size()));
                span.end();
                return result;
            }
            last_draft = std::move(draft);
            last_report = std::move(report);
            drafted = true;
            // `attempts` counts drafts: with `max_retries` 2 the loop stops after the third
            // failing draft.
            if (result.attempts > options_.max_retries) break;
        }
    }
    // A failed section reports its last draft and that draft's findings.
    if (drafted) {
        take_draft(result, last_draft);
        take_report(result, last_report);
    }
    result.accepted = false;
    result.needs_review = true;
    span.set_attribute("attempts", result.attempts);
    span.end();
    return result;
}

DocumentResult Pipeline::run(const std::string& title, const std::vector<SectionSpec>& sections,
                             const SectionFn& on_section) {
    vesko::trace::Span span("docgen.run");
    span.set_attribute("title", title);
    span.set_attribute("sections", static_cast<std::uint64_t>(sections.size()));
    DocumentResult doc;
    doc.title = title;
    for (const SectionSpec& spec : sections) {
        // Sections accepted earlier in this same run already count as duplicates for later ones.
        SectionResult result = run_section(spec);
        if (result.accepted) {
            doc.chars += result.body.size();
            ++doc.accepted;
        } else {
            ++doc.needs_review;
        }
        // The callback sees the result before it is moved into the document.
        if (on_section) on_section(result);
        doc.sections.push_back(std::move(result));
    }
    span.set_attribute("accepted", doc.accepted);
    span.set_attribute("needs_review", doc.needs_review);
    span.end();
    return doc;
}

}  // namespace vesko::docgen
