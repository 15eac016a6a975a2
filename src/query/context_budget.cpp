/*
 * Keeps named text segments in insertion order, each priced by estimate_tokens or, once offloaded,
 * by its stub_tokens, and brings their total under a cap when admit is called. Kind policies
 * supply the priority, protection, offloadability and largest share of the cap for each kind;
 * admit first offloads segments over their own share, then repeatedly offloads or drops the
 * lowest-priority unprotected segment until the total fits or nothing more can go. index_ maps
 * each name to its position in segments_ and is rebuilt after every erase, so add_segment can
 * replace a segment by name. Every offload and drop is logged in the returned report; offloads
 * also feed offload_count_ and tokens_saved_, which report() returns with per-kind usage.
 */
#include "query/context_budget.hpp"

#include <utility>

namespace vesko::context {

namespace {

constexpr std::string_view kLocatorKey = "artifact_locator:";
constexpr const char* kSingleSegmentReason = "single-segment cap exceeded";
constexpr const char* kBudgetReason = "budget admission";

bool in_table(SegmentKind kind) noexcept {
    const auto value = static_cast<std::int32_t>(kind);
    // Guards the 12-row table in report() against a kind value cast from an integer outside it.
    return value >= 0 && value <= 11;
}

}  // namespace

KindPolicy kind_policy(SegmentKind kind) noexcept {
    switch (kind) {
        case SegmentKind::system: return {100, true, false, 0.0};
        case SegmentKind::rules: return {95, true, false, 0.0};
        case SegmentKind::skills: return {50, false, true, 0.0};
        case SegmentKind::goal: return {90, true, false, 0.0};
        case SegmentKind::plan: return {75, false, false, 0.0};
        case SegmentKind::verified_facts: return {80, false, false, 0.0};
        case SegmentKind::open_questions: return {70, false, false, 0.0};
        case SegmentKind::recent_dialogue: return {60, false, true, 0.0};
        case SegmentKind::retrieval: return {40, false, true, 0.15};
        case SegmentKind::tool_result: return {30, false, true, 0.10};
        case SegmentKind::summary: return {85, false, false, 0.0};
        case SegmentKind::subagent_report: return {55, false, true, 0.20};
    }
    // Reached only for a value that names none of the listed kinds.
    return {50, false, true, 0.0};
}

const char* segment_kind_name(SegmentKind kind) noexcept {
    switch (kind) {
        case SegmentKind::system: return "system";
        case SegmentKind::rules: return "rules";
        case SegmentKind::skills: return "skills";
        case SegmentKind::goal: return "goal";
        case SegmentKind::plan: return "plan";
        case SegmentKind::verified_facts: return "verified_facts";
        case SegmentKind::open_questions: return "open_questions";
        case SegmentKind::recent_dialogue: return "recent_dialogue";
        case SegmentKind::retrieval: return "retrieval";
        case SegmentKind::tool_result: return "tool_result";
        case SegmentKind::summary: return "summary";
        case SegmentKind::subagent_report: return "subagent_report";
    }
    return "unknown";
}

std::int64_t estimate_tokens(std::string_view text) noexcept {
    if (text.empty()) return 0;
    // One token is added to every non-empty text: 1 to 3 bytes give 1 token, 10 bytes give 3, and
    // only the empty text gives 0.
    return static_cast<std::int64_t>(text.size() / 4) + 1;
}

std::string extract_artifact_locator(std::string_view text) {
    if (text.size() < kLocatorKey.size()) return {};
    // Only the first occurrence of the key is read.
    const std::size_t key = text.find(kLocatorKey);
    if (key == std::string_view::npos) return {};
    std::size_t start = key + kLocatorKey.size();
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
    std::size_t end = start;
    while (end < text.size()) {
        const char ch = text[end];
        if (ch == '\r' || ch == '\n') break;
        // A literal backslash followed by n also ends the locator, as in text carrying
        // JSON-escaped newlines; "artifact_locator:  a/b\nrest" gives "a/b", while trailing spaces
        // before the end stay in.
        if (ch == '\\' && end + 1 < text.size() && text[end + 1] == 'n') break;
        ++end;
    }
    // A key at the very end yields an empty locator, the same as no key.
    return std::string(text.substr(start, end - start));
}

std::int64_t Segment::tokens() const noexcept { return offloaded ? stub_tokens : estimate_tokens(text); }

// A negative cap becomes 0, which admit treats as no cap at all.
ContextBudget::ContextBudget(std::int64_t cap) : cap_(cap < 0 ? 0 : cap) {}

void ContextBudget::add_segment(SegmentKind kind, std::string name, std::string text, bool pinned) {
    auto found = index_.find(name);
    if (found != index_.end()) {
        Segment& segment = segments_[found->second];
        segment.kind = kind;
        // Replacing by name keeps the segment's position and clears offloaded, so the new text is
        // priced in full; the locator is read before the text is moved from.
        segment.locator = extract_artifact_locator(text);
        segment.text = std::move(text);
        segment.pinned = pinned;
        segment.offloaded = false;
        return;
    }
    Segment segment;
    segment.kind = kind;
    segment.name = std::move(name);
    segment.locator = extract_artifact_locator(text);
    segment.text = std::move(text);
    segment.pinned = pinned;
    // The index takes the position that the push_back below fills.
    index_.emplace(segment.name, segments_.size());
    segments_.push_back(std::move(segment));
}

std::int64_t ContextBudget::total() const noexcept {
    std::int64_t sum = 0;
    for (const Segment& segment : segments_) sum += segment.tokens();
    return sum;
}

void ContextBudget::offload(Segment& segment, const char* reason, AdmissionReport& report) {
    AdmissionDecision decision;
    decision.name = segment.name;
    decision.kind = static_cast<std::int32_t>(segment.kind);
    decision.action = kActionOffloaded;
    // Read before offloaded is set, since tokens() then switches to stub_tokens.
    decision.tokens_before = segment.tokens();
    segment.offloaded = true;
    decision.tokens_after = segment.stub_tokens;
    decision.reason = reason;
    decision.locator = segment.locator;
    // A text that names its stored artifact can be fetched again: release it.
    if (!segment.locator.empty()) std::string().swap(segment.text);
    const std::int64_t saved = decision.tokens_before - decision.tokens_after;
    report.decisions.push_back(std::move(decision));
    ++report.offloaded;
    ++offload_count_;
    // A stub larger than the text would give negative savings, which are not counted.
    if (saved > 0) tokens_saved_ += saved;
}

void ContextBudget::drop(std::size_t position, AdmissionReport& report) {
    Segment& segment = segments_[position];
    AdmissionDecision decision;
    decision.name = segment.name;
    decision.kind = static_cast<std::int32_t>(segment.kind);
    decision.action = kActionDropped;
    decision.tokens_before = segment.tokens();
    decision.tokens_after = 0;
    decision.reason = kBudgetReason;
    decision.locator = segment.locator;
    // Name and locator are copied into the decision before the erase destroys the segment.
    report.decisions.push_back(std::move(decision));
    ++report.dropped;
    segments_.erase(segments_.begin() + static_cast<std::ptrdiff_t>(position));
    // Erasing shifts every later position down by one, so the whole name index is rebuilt.
    rebuild_index();
}

void ContextBudget::rebuild_index() {
    index_.clear();
    for (std::size_t i = 0; i < segments_.size(); ++i) index_.emplace(segments_[i].name, i);
}

AdmissionReport ContextBudget::admit() {
    AdmissionReport report;
    report.cap = cap_;
    report.total_before = total();

    // With cap 0 neither phase runs and the report always fits.
    if (cap_ > 0) {
        for (Segment& segment : segments_) {
            const KindPolicy policy = kind_policy(segment.kind);
            if (segment.offloaded || segment.pinned || policy.protected_kind || !policy.offloadable ||
                policy.max_share <= 0.0) {
                continue;
            }
            // Example: cap 1000 and share 0.10 give a limit of 100; a 404-byte text estimates 102
            // tokens and is offloaded with the single-segment reason.
            const auto limit = static_cast<std::int64_t>(static_cast<double>(cap_) * policy.max_share);
            if (limit > 0 && !segment.text.empty() && estimate_tokens(segment.text) > limit) {
                offload(segment, kSingleSegmentReason, report);
            }
        }
    }

    // Each round offloads a segment that was not offloaded or removes one, so
    // the loop ends.
    std::int64_t current = total();
    while (cap_ > 0 && !segments_.empty() && current > cap_) {
        std::size_t victim = segments_.size();
        std::int32_t victim_priority = 0;
        std::int64_t victim_tokens = 0;
        // The lowest priority wins, a tie goes to the larger segment, and a full tie to the
        // earliest in order.
        for (std::size_t i = 0; i < segments_.size(); ++i) {
            const Segment& segment = segments_[i];
            const KindPolicy policy = kind_policy(segment.kind);
            if (segment.pinned || policy.protected_kind) continue;
            const std::int64_t tokens = segment.tokens();
            // An empty offloadable segment not yet offloaded can still be chosen; its text
            // estimate of 0 passes the offload test below only for a negative stub_tokens, so it
            // is normally dropped.
            if (tokens <= 0 && !(policy.offloadable && !segment.offloaded)) continue;
            if (victim == segments_.size() || policy.priority < victim_priority ||
                (policy.priority == victim_priority && tokens > victim_tokens)) {
                victim = i;
                victim_priority = policy.priority;
                victim_tokens = tokens;
            }
        }
        // Only pinned, protected or spent segments remain, so admission stops and fits reports
        // whether the total got within the cap.
        if (victim == segments_.size()) break;

        Segment& chosen = segments_[victim];
        // Offloading is chosen only when it shrinks the segment; otherwise the segment is removed.
        if (kind_policy(chosen.kind).offloadable && !chosen.offloaded &&
            estimate_tokens(chosen.text) > chosen.stub_tokens) {
            offload(chosen, kBudgetReason, report);
        } else {
            drop(victim, report);
        }
        const AdmissionDecision& taken = report.decisions.back();
        // The running total is lowered by the saving of the decision just logged instead of being
        // summed again.
        current -= taken.tokens_before - taken.tokens_after;
    }

    // Counts the admit calls that offloaded or dropped anything.
    if (report.offloaded > 0 || report.dropped > 0) ++admissions_changed_;
    report.total_after = current;
    report.fits = cap_ == 0 || report.total_after <= cap_;
    return report;
}

BudgetReport ContextBudget::report() const {
    BudgetReport out;
    out.cap = cap_;
    out.used = total();
    out.admissions_changed = admissions_changed_;
    out.offload_count = offload_count_;
    out.tokens_saved = tokens_saved_;
    // One row per kind value 0 to 11, each row's kind set to its index.
    KindUsage rows[12];
    for (std::int32_t k = 0; k < 12; ++k) rows[k].kind = k;
    for (const Segment& segment : segments_) {
        if (!in_table(segment.kind)) continue;
        KindUsage& row = rows[static_cast<std::int32_t>(segment.kind)];
        row.tokens += segment.tokens();
        ++row.segments;
        if (segment.offloaded) ++row.offloaded;
    }
    for (const KindUsage& row : rows) {
        // Only kinds that have segments are reported, in kind-value order.
        if (row.segments > 0) out.kinds.push_back(row);
    }
    return out;
}

}  // namespace vesko::context
