/*
 * Turns the text of a turn into scored memory candidates, screens them, and serialises the
 * accepted ones. extract_candidates redacts the whole text, splits it into sentences, and
 * classifies each sentence by phrase tables. screen_candidates redacts each sentence again, then
 * rejects it as sensitive or unimportant, or accepts it and records any conflicts with existing
 * texts. capture_to_json turns the accepted records into (text, metadata JSON) pairs.
 * conflicts_with and content_tokens supply the conflict test.
 */
#include "memory/capture.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "base/secret_scan.hpp"
#include "base/text.hpp"
#include "diagnostics/redaction.hpp"

namespace vesko::memory {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Plain substring search, so "adopt" also matches "adopted" and "adoption"; callers pass
// lower-cased text.
bool contains_any(const std::string& lowered, std::initializer_list<const char*> phrases) {
    for (const char* p : phrases) {
        if (lowered.find(p) != std::string::npos) return true;
    }
    return false;
}

const std::initializer_list<const char*> kDecision = {"decided", "will use", "we chose", "chosen", "agreed", "going with",
                                                       "let's use", "adopt", "决定", "采用", "选择"};
const std::initializer_list<const char*> kPreference = {"prefer", "i like", "we like", "favor", "always use", "never use",
                                                         "should use", "rather", "喜欢", "偏好", "倾向"};
// The English fact phrases carry a leading space, so a sentence that begins with "is" or "uses"
// does not match them.
const std::initializer_list<const char*> kFact = {" is ", " are ", " uses ", " has ", " located", " version",
                                                   " runs on", " requires", "=", "：", " 是 "};
const std::initializer_list<const char*> kNegation = {" not ", "n't ", " no longer", " never ", " don't",
                                                       " avoid ", " deprecated", " 不 ", " 不再"};

// Tokens dropped before counting shared words in conflicts_with; the list includes the preference
// verbs, so those alone never make two sentences conflict.
const std::set<std::string>& stop_words() {
    static const std::set<std::string> words = {"the", "and", "for", "with", "use", "uses", "using", "should", "will", "are",
                                                "was", "were", "that", "this", "not", "but", "prefer", "like", "never", "always"};
    return words;
}

// The kinds named by "[REDACTED:<kind>]" markers already in `text`.
void marker_kinds(std::string_view text, std::vector<std::string>& kinds) {
    static constexpr std::string_view open = "[REDACTED:";
    for (std::size_t p = text.find(open); p != std::string_view::npos; p = text.find(open, p + 1)) {
        const std::size_t end = text.find(']', p + open.size());
        // An unterminated marker ends the scan, and later markers in the text are not collected.
        if (end == std::string_view::npos) break;
        std::string kind(text.substr(p + open.size(), end - p - open.size()));
        const bool known = secrets::is_kind(kind);
        bool seen = false;
        for (const std::string& k : kinds) seen = seen || k == kind;
        // Only kinds that secrets::is_kind accepts are collected, each once, in order of first
        // appearance.
        if (known && !seen) kinds.push_back(std::move(kind));
    }
}

}  // namespace

const char* kind_name(MemoryKind kind) {
    switch (kind) {
        case MemoryKind::fact: return "fact";
        case MemoryKind::preference: return "preference";
        case MemoryKind::decision: return "decision";
        default: return "other";
    }
}

const char* status_name(MemoryStatus status) {
    switch (status) {
        case MemoryStatus::pending_approval: return "pending_approval";
        case MemoryStatus::approved: return "approved";
        case MemoryStatus::rejected: return "rejected";
        case MemoryStatus::published: return "published";
        case MemoryStatus::expired: return "expired";
        default: return "extracted";
    }
}

std::string redact_secrets(std::string_view text, std::vector<std::string>& kinds) {
    const std::vector<secrets::Finding> found = secrets::find(text, secrets::Scope::personal);
    for (const secrets::Finding& f : found) {
        // Bare findings are still masked, because the whole list goes to mask, but they are not
        // added to the reported kinds.
        if (!f.bare() && std::find(kinds.begin(), kinds.end(), f.kind) == kinds.end()) kinds.emplace_back(f.kind);
    }
    return secrets::mask(text, found, secrets::Cut::whole,
                         [](std::string_view kind) { return "[REDACTED:" + std::string(kind) + "]"; });
}

std::string redact_for_memory(std::string_view text) {
    std::vector<std::string> kinds;
    // Table secrets are masked first, and the session's registered secrets are masked in the
    // already-redacted text.
    return vesko::redaction::mask_registered_secrets(redact_secrets(text, kinds));
}

std::vector<std::string> split_sentences(std::string_view text) {
    std::vector<std::string> out;
    auto keep = [&](std::size_t begin, std::size_t end) {
        while (begin < end && is_space(text[begin])) ++begin;
        while (end > begin && is_space(text[end - 1])) --end;
        // Each piece is trimmed, and pieces shorter than 3 bytes are dropped. For example, "Use X.
        // ok! Done" gives "Use X" and "Done".
        if (end - begin >= 3) out.emplace_back(text.substr(begin, end - begin));
    };
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A '.' splits anywhere, including inside a name such as "a.b", because the split is
        // byte-based.
        if (c == '\n' || c == '.' || c == '!' || c == '?' || c == ';') {
            keep(start, i);
            start = i + 1;
        }
    }
    keep(start, text.size());
    return out;
}

std::vector<MemoryRecord> extract_candidates(std::string_view text, const std::string& source) {
    // Redaction happens before the split, so a secret that crosses a sentence end is masked whole.
    const std::string redacted = redact_for_memory(text);
    std::vector<MemoryRecord> out;
    for (std::string& sentence : split_sentences(redacted)) {
        MemoryRecord r;
        r.text = std::move(sentence);
        r.source = source;
        const std::string lowered = text::ascii_lower(r.text);
        // The order sets precedence: a sentence matching both a decision and a preference phrase
        // is a decision.
        if (contains_any(lowered, kDecision)) {
            r.kind = MemoryKind::decision;
            r.importance = 0.75;
        } else if (contains_any(lowered, kPreference)) {
            r.kind = MemoryKind::preference;
            r.importance = 0.6;
        } else if (contains_any(lowered, kFact)) {
            r.kind = MemoryKind::fact;
            r.importance = 0.5;
        } else {
            r.kind = MemoryKind::other;
            r.importance = 0.25;
        }
        // Importance bonuses add up before the clamp. For example, "We decided on /opt/App 2"
        // scores 0.75 + 0.1 for the slash + 0.05 for the digit + 0.05 for the capitals, giving
        // 0.95. A sentence under 12 bytes loses 0.15.
        if (r.text.find_first_of("/\\") != std::string::npos) r.importance += 0.1;
        bool digit = false, upper = false;
        for (unsigned char c : r.text) {
            digit = digit || (c >= '0' && c <= '9');
            upper = upper || (c >= 'A' && c <= 'Z');
        }
        if (digit) r.importance += 0.05;
        if (upper) r.importance += 0.05;
        if (r.text.size() < 12) r.importance -= 0.15;
        r.importance = std::clamp(r.importance, 0.0, 1.0);
        out.push_back(std::move(r));
    }
    return out;
}

CaptureResult screen_candidates(std::vector<MemoryRecord> candidates, const std::vector<std::string>& existing,
                                const CapturePolicy& policy, std::int64_t now_ms) {
    CaptureResult result;
    for (MemoryRecord& c : candidates) {
        c.created_unix_ms = now_ms;
        std::vector<std::string> kinds;
        // Candidates come from already-redacted text, so this pass mostly finds nothing new. The
        // markers left by the first pass are what still mark the sentence as sensitive.
        std::string redacted = redact_secrets(c.text, kinds);
        // A sentence carrying a marker of the whole-text pass held a secret too.
        marker_kinds(c.text, kinds);
        if (!kinds.empty()) {
            c.sensitive = true;
            c.redactions = kinds;
            // The sensitivity check runs before the importance check, so a sensitive candidate is
            // rejected under drop_sensitive however important it is.
            if (policy.drop_sensitive) {
                c.status = MemoryStatus::rejected;
                result.rejected.push_back(std::move(c));
                continue;
            }
            c.text = std::move(redacted);
        }
        // The comparison is strict, so a candidate whose importance equals min_importance is kept.
        if (policy.min_importance > c.importance) {
            c.status = MemoryStatus::rejected;
            result.rejected.push_back(std::move(c));
            continue;
        }
        // A TTL already set on the candidate is kept; only 0 takes the policy default.
        if (c.ttl_ms == 0) c.ttl_ms = policy.default_ttl_ms;
        for (const std::string& e : existing) {
            // A conflict is reported, not resolved: the candidate is still accepted, and it gets
            // one pair per conflicting existing text.
            if (conflicts_with(c.text, e)) result.conflicts.emplace_back(e, c.text);
        }
        c.status = policy.require_approval ? MemoryStatus::pending_approval : MemoryStatus::approved;
        result.accepted.push_back(std::move(c));
    }
    return result;
}

std::vector<std::string> content_tokens(std::string_view text) {
    std::vector<std::string> out;
    std::string token;
    auto flush = [&] {
        // Tokens are runs of ASCII letters and digits of at least 2 bytes. Every non-ASCII byte
        // ends a token, so Chinese text yields no tokens.
        if (token.size() >= 2) out.push_back(token);
        token.clear();
    };
    for (unsigned char c : text) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum) {
            flush();
            continue;
        }
        token.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    }
    flush();
    return out;
}

bool conflicts_with(std::string_view candidate, std::string_view existing) {
    const std::string a = text::ascii_lower(candidate);
    const std::string b = text::ascii_lower(existing);
    // Only a pair where exactly one side has a negation phrase can conflict.
    if (contains_any(a, kNegation) == contains_any(b, kNegation)) return false;
    std::set<std::string> mine;
    for (std::string& t : content_tokens(a)) {
        if (!stop_words().count(t)) mine.insert(std::move(t));
    }
    int shared = 0;
    for (const std::string& t : content_tokens(b)) {
        // Each matching token of the existing text counts, duplicates included. For example, "we
        // use redis for cache" against "we no longer use redis for cache" shares "we", "redis" and
        // "cache" once the stop words are removed, which gives 3 and so a conflict.
        if (!stop_words().count(t) && mine.count(t)) ++shared;
    }
    return shared >= 2;
}

std::vector<std::pair<std::string, std::string>> capture_to_json(const CaptureResult& result) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const MemoryRecord& r : result.accepted) {
        nlohmann::json meta = {{"created_unix_ms", r.created_unix_ms},
                               {"importance", r.importance},
                               {"kind", kind_name(r.kind)},
                               {"sensitive", r.sensitive},
                               {"source", r.source},
                               {"status", status_name(r.status)},
                               {"ttl_ms", r.ttl_ms}};
        // The "redactions" member appears only when something was redacted; rejected records and
        // conflicts are not serialised.
        if (!r.redactions.empty()) meta["redactions"] = r.redactions;
        out.emplace_back(r.text, text::safe_json_dump(meta));
    }
    return out;
}

}  // namespace vesko::memory
