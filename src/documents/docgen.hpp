// The document pipeline writes a long document section by section. For each
// outline entry it asks a retrieval callback for knowledge once, asks a
// drafting callback for a draft, and passes the draft through a quality gate:
// citations must name supplied knowledge, the body must be long enough, must
// not repeat itself, must not copy sections accepted before, must have a
// heading and must mention its topic. A failing draft is drafted again up to
// `max_retries` times; a section that never passes ends with its last draft,
// marked for review.
//
// The pipeline knows nothing of models or files: drafting and retrieval are
// the caller's callbacks, called on the caller's thread in section order. A
// pipeline is used by one thread at a time. Its fingerprint store (the
// shingle hashes of every accepted body) lives as long as the pipeline, so
// later runs see the sections accepted earlier. Nothing is written to disk;
// each run and section is traced as a span ("docgen.run", "docgen.section").
// An exception from a callback leaves `run` with the spans ended.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vesko::docgen {

struct SectionSpec {
    std::string id;
    std::string heading;
    std::string topic;       // the retrieval query and the source of topic keywords
    std::int32_t level = 1;  // not read by the pipeline; drafting uses it
};

struct Knowledge {
    std::string id;  // what citations name
    std::string title;
    std::string body;
};

struct SectionDraft {
    std::string id;
    std::string heading;
    std::string body;                    // the section's Markdown
    std::vector<std::string> citations;  // knowledge ids the body cites
};

struct GateReport {
    bool passed = true;
    bool grounded = true;
    double repetition_ratio = 0;
    double duplicate_ratio = 0;
    bool on_topic = true;
    std::vector<std::string> findings;  // one per failed check, in rule order
};

struct SectionResult {
    std::string id;
    std::string heading;
    std::string body;
    std::vector<std::string> citations;
    bool passed = false;
    bool grounded = true;
    double repetition_ratio = 0;
    double duplicate_ratio = 0;
    bool on_topic = true;
    std::vector<std::string> findings;
    std::int32_t attempts = 0;
    bool accepted = false;
    bool needs_review = false;
};

struct DocumentResult {
    std::string title;
    std::vector<SectionResult> sections;  // outline order
    std::uint64_t chars = 0;              // bytes of the accepted bodies
    std::uint64_t accepted = 0;
    std::uint64_t needs_review = 0;
};

struct PipelineOptions {
    std::uint32_t top_k = 6;
    std::int32_t max_retries = 2;  // drafts after the first; negative: none at all
    double max_repetition_ratio = 0.5;
    double max_duplicate_ratio = 0.4;
    std::uint64_t min_chars = 40;
    std::uint32_t shingle_size = 4;
    bool check_citations = true;
    bool check_topic = true;
    std::uint64_t max_fingerprints = 0;  // the store grows while smaller; 0: no limit
};

using RetrieveFn = std::function<std::vector<Knowledge>(const std::string& topic, std::uint32_t k)>;
using DraftFn =
    std::function<SectionDraft(const SectionSpec& spec, const std::vector<Knowledge>& knowledge, std::int32_t attempt)>;
using SectionFn = std::function<void(const SectionResult& result)>;

class Pipeline {
public:
    Pipeline(RetrieveFn retrieve, DraftFn draft, PipelineOptions options);

    // Every section in order; `on_section` (may be empty) gets each result
    // as soon as it is decided.
    DocumentResult run(const std::string& title, const std::vector<SectionSpec>& sections,
                       const SectionFn& on_section);
    SectionResult run_section(const SectionSpec& spec);
    // The gate's verdict on one draft; changes nothing.
    GateReport check_section(const SectionDraft& draft, const SectionSpec& spec,
                             const std::vector<Knowledge>& knowledge) const;

    const PipelineOptions& options() const noexcept { return options_; }

private:
    double duplicate_share(const std::vector<std::uint64_t>& hashes) const;
    void remember(std::vector<std::uint64_t> hashes);

    RetrieveFn retrieve_;
    DraftFn draft_;
    PipelineOptions options_;
    std::vector<std::uint64_t> fingerprints_;  // sorted ascending, repeats kept
};

// Word n-gram hashes (XXH3-64, seed 0) of the text's keyword tokens, each
// token followed by one blank; one hash of all tokens when there are fewer
// than n; none without tokens. n below 1 counts as 1.
std::vector<std::uint64_t> shingle_hashes(std::string_view text, std::uint32_t n);

// (count - distinct) / count; 0 for fewer than two hashes.
double repetition_ratio(const std::vector<std::uint64_t>& hashes);

// The maximal runs of ASCII letters and digits, lower-cased, in order,
// repeats included; every other byte ends a token.
std::vector<std::string> keyword_tokens(std::string_view text);

// Whether two keyword tokens name the same word: equal, or both at least four
// letters long with a common start of at least four letters that leaves at
// most two letters of the shorter one ("retry" and "retries", "install" and
// "installation").
bool same_word(std::string_view a, std::string_view b);

// Where each knowledge record goes in a document: for every section, in
// outline order, the positions of its records in `knowledge`, in list order.
// A record goes to the section whose heading and topic keywords (words of two
// letters and common short words aside) it shares most, a shared word of its
// title counting twice, the earliest such section on a tie. Records that
// share no word with any section go, in list order, one each to the sections
// no record fits, in outline order. Each record is placed at most once; a
// record still left is placed nowhere.
std::vector<std::vector<std::size_t>> place_knowledge(const std::vector<SectionSpec>& sections,
                                                      const std::vector<Knowledge>& knowledge);

}  // namespace vesko::docgen
