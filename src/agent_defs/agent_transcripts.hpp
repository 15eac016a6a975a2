// Agent transcripts: the JSON record a finished child agent leaves, one file
// per agent id, in <base>/.vesko/agent-transcripts, or in
// <base>/tasks/transcripts when the base is a session workspace
// (<...>/sessions/<session>). Writing and reading take the same base, so a
// transcript is always read back from where it was written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vesko::agent_transcripts {

struct TranscriptResult {
    std::string text;  // the transcript path, or the message ("transcript: ...")
    bool ok = false;
};

struct PruneLimits {
    std::int64_t keep = 0;      // newest files kept; 0: no count limit
    std::int64_t max_days = 0;  // older files deleted; 0: no age limit
};

std::filesystem::path transcripts_dir(std::string_view base);
// Only agent ids of the allocator's form ("agent-<n>") are accepted: an id
// from the model such as "../x", an absolute path or one holding NUL is
// refused before any file is touched.
TranscriptResult write_transcript(std::string_view base, std::string_view agent_id, std::string_view json_text);
// Present only for a regular file (not a link) that holds a JSON object.
std::optional<std::string> read_transcript(std::string_view base, std::string_view agent_id);
std::int64_t prune_transcripts(std::string_view base, const PruneLimits& limits);

}  // namespace vesko::agent_transcripts
