// Long-term memory around one agent turn: what goes in front of the prompt
// before it and what of the turn is kept after it. Callers give the
// key-value store (open or not: a closed or read-only store recalls nothing
// or keeps nothing, without an error) and the memory namespace.
#pragma once

#include <cstdint>
#include <string>

namespace vesko::kv {
class Store;
}

namespace vesko::memory {

// Most entries recalled and the byte budget of the recall block.
inline constexpr int kRecallEntries = 5;
inline constexpr std::size_t kRecallBudget = 2000;
// The parts of a turn that capture looks at, in bytes (cut on a character
// boundary, "…" appended when cut).
inline constexpr std::size_t kCapturePromptBytes = 240;
inline constexpr std::size_t kCaptureAnswerBytes = 600;
// Secrets are redacted before the cut, on the first budget + kRedactSlack
// bytes only; more is read (the window doubles) only while masking shrank
// that window to less than budget + kRedactSlack / 2.
inline constexpr std::size_t kRedactSlack = 8192;
// The memory store's settings wherever the system builds one.
inline constexpr int kEmbeddingDimension = 512;
inline constexpr std::uint64_t kMaxEntries = 1000;

// The recall block for `prompt`, "\n\n" and the prompt; the prompt alone when
// nothing is recalled.
std::string prompt_with_recall(kv::Store& store, const std::string& ns, const std::string& prompt);

// "Q: " + prompt + "\nA: " + answer, each repaired, redacted and then cut to
// its budget on a UTF-8 character boundary ("…" appended when cut).
std::string capture_text(const std::string& prompt, const std::string& answer);

// Extracts, screens (default policy: importance 0.3 and up, secrets
// redacted) and adds the accepted records of the turn to `ns`, source
// "agent_turn:" + thread id. Returns how many records were added.
std::size_t capture_turn(kv::Store& store, const std::string& ns, const std::string& prompt, const std::string& answer,
                         const std::string& thread_id);

}  // namespace vesko::memory
