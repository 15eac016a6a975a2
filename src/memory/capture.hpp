// Memory capture: the text of a finished turn becomes candidate memory
// records (rule-based: English and Chinese phrase tables classify sentences as
// decisions, preferences, facts or other), screened for secrets, importance,
// approval and conflicts, and serialised as (text, metadata) pairs for
// memory::Store::add. Pure functions; safe on any thread.
//
// Secrets are those of the system's one table (base/secret_scan.hpp, with
// e-mail addresses), each piece replaced whole by "[REDACTED:<kind>]". They
// are redacted on the whole turn text before it is cut into sentences, and
// again per sentence: a PEM key spans lines and a dotted token (token=abc.def,
// a bearer JWT) spans sentence ends, so per-sentence redaction alone lets
// their pieces through. A PEM begin marker without its end marker is
// redacted to the end of the text. The scan is linear in the text. The
// session's own registered secrets are masked after it on the whole text, so
// they never reach memory either.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesko::memory {

enum class MemoryKind : int { fact = 0, preference = 1, decision = 2, other = 3 };
enum class MemoryStatus : int { extracted = 0, pending_approval = 1, approved = 2, rejected = 3, published = 4, expired = 5 };

const char* kind_name(MemoryKind kind);
const char* status_name(MemoryStatus status);

struct MemoryRecord {
    MemoryKind kind = MemoryKind::other;
    std::string text;
    double importance = 0.5;
    std::int64_t ttl_ms = 0;
    std::int64_t created_unix_ms = 0;
    bool sensitive = false;
    std::vector<std::string> redactions;
    std::string source;
    MemoryStatus status = MemoryStatus::extracted;
};

struct CapturePolicy {
    double min_importance = 0.3;
    bool drop_sensitive = false;
    bool require_approval = false;
    std::int64_t default_ttl_ms = 0;
};

struct CaptureResult {
    std::vector<MemoryRecord> accepted;
    std::vector<MemoryRecord> rejected;
    std::vector<std::pair<std::string, std::string>> conflicts;  // (existing, candidate)
};

// Replaces every secret of the table (and every e-mail address) with
// "[REDACTED:<kind>]" and appends the kinds found, in order of appearance and
// each once, to `kinds`.
std::string redact_secrets(std::string_view text, std::vector<std::string>& kinds);

// What memory keeps of outside text: redact_secrets, then the live
// session's own registered secrets, such as its API keys, as "[REDACTED]".
std::string redact_for_memory(std::string_view text);

std::vector<std::string> split_sentences(std::string_view text);
std::vector<MemoryRecord> extract_candidates(std::string_view text, const std::string& source);
CaptureResult screen_candidates(std::vector<MemoryRecord> candidates, const std::vector<std::string>& existing,
                                const CapturePolicy& policy, std::int64_t now_ms);
std::vector<std::pair<std::string, std::string>> capture_to_json(const CaptureResult& result);

bool conflicts_with(std::string_view candidate, std::string_view existing);
std::vector<std::string> content_tokens(std::string_view text);

}  // namespace vesko::memory
