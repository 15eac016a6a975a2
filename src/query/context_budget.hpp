// The context budget: accounts for what goes into a model's context window.
// The caller registers named text segments of twelve kinds and asks the
// budget to admit them against a token cap. Admission follows a fixed policy
// per kind: protected kinds and pinned segments are never touched, large
// segments of bulky kinds are offloaded (counted as a short stub), and while
// the total is over the cap the segments of the least valuable kinds are
// offloaded or dropped, the biggest first. The report lists every decision;
// the caller applies them to its own data.
//
// Token estimate here: n bytes count n / 4 + 1 tokens, an empty text 0.
// A budget is a value type owned by one caller; it is not locked. Nothing
// here fails or throws (apart from std::bad_alloc).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vesko::context {

enum class SegmentKind : std::int32_t {
    system = 0,
    rules = 1,
    skills = 2,
    goal = 3,
    plan = 4,
    verified_facts = 5,
    open_questions = 6,
    recent_dialogue = 7,
    retrieval = 8,
    tool_result = 9,
    summary = 10,
    subagent_report = 11,
};

struct KindPolicy {
    std::int32_t priority = 50;  // lower is evicted first
    bool protected_kind = false; // never offloaded or dropped
    bool offloadable = true;     // may be replaced by a stub
    double max_share = 0.0;      // share of the cap one segment may take; 0 for none
};

// The policy of a kind; values outside 0..11 get the "unknown" policy.
KindPolicy kind_policy(SegmentKind kind) noexcept;

// "system", "rules", ... "subagent_report"; "unknown" outside 0..11.
const char* segment_kind_name(SegmentKind kind) noexcept;

// n / 4 + 1 for a text of n bytes, 0 for an empty text.
std::int64_t estimate_tokens(std::string_view text) noexcept;

// The artifact locator a text names: the rest of the line after the first
// "artifact_locator:" (leading blanks and tabs skipped; the line ends at CR,
// LF or an escaped "\n"); empty for texts shorter than 17 bytes or without it.
std::string extract_artifact_locator(std::string_view text);

inline constexpr std::int64_t kDefaultStubTokens = 24;

struct Segment {
    SegmentKind kind = SegmentKind::recent_dialogue;
    std::string name;    // unique within a budget
    std::string text;
    bool pinned = false; // never offloaded or dropped
    bool offloaded = false;
    std::string locator;
    std::int64_t stub_tokens = kDefaultStubTokens;

    // stub_tokens when offloaded, else the estimate of the text.
    std::int64_t tokens() const noexcept;
};

inline constexpr std::int32_t kActionOffloaded = 1;
inline constexpr std::int32_t kActionDropped = 2;

struct AdmissionDecision {
    std::string name;
    std::int32_t kind = 0;
    std::int32_t action = 0;  // kActionOffloaded or kActionDropped
    std::int64_t tokens_before = 0;
    std::int64_t tokens_after = 0;
    std::string reason;       // "single-segment cap exceeded" or "budget admission"
    std::string locator;
};

struct AdmissionReport {
    bool fits = true;
    std::int64_t cap = 0;
    std::int64_t total_before = 0;
    std::int64_t total_after = 0;
    std::int32_t offloaded = 0;
    std::int32_t dropped = 0;
    std::vector<AdmissionDecision> decisions;
};

struct KindUsage {
    std::int32_t kind = 0;
    std::int64_t tokens = 0;
    std::int32_t segments = 0;
    std::int32_t offloaded = 0;
};

struct BudgetReport {
    std::int64_t cap = 0;
    std::int64_t used = 0;
    std::int32_t admissions_changed = 0;
    std::int32_t offload_count = 0;
    std::int64_t tokens_saved = 0;
    std::vector<KindUsage> kinds;  // kinds 0..11 that have a segment, in kind order
};

class ContextBudget {
public:
    // A negative cap becomes 0; 0 means no cap.
    explicit ContextBudget(std::int64_t cap);

    // Adds a segment, or updates the one of that name in place (kind, text and
    // pinned replaced, offloaded cleared, locator taken again; stub_tokens and
    // position kept).
    void add_segment(SegmentKind kind, std::string name, std::string text, bool pinned);

    // Applies the admission policy to the segments and counters.
    AdmissionReport admit();

    // The current totals per kind; changes nothing.
    BudgetReport report() const;

    std::int64_t cap() const noexcept { return cap_; }
    std::int64_t total() const noexcept;
    std::int32_t admissions_changed() const noexcept { return admissions_changed_; }
    std::int32_t offload_count() const noexcept { return offload_count_; }
    std::int64_t tokens_saved() const noexcept { return tokens_saved_; }
    const std::vector<Segment>& segments() const noexcept { return segments_; }

private:
    void offload(Segment& segment, const char* reason, AdmissionReport& report);
    void drop(std::size_t position, AdmissionReport& report);
    void rebuild_index();

    std::int64_t cap_ = 0;
    std::int32_t admissions_changed_ = 0;
    std::int32_t offload_count_ = 0;
    std::int64_t tokens_saved_ = 0;
    std::vector<Segment> segments_;
    std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace vesko::context
