// Judging a delegated task's result against the acceptance criteria of its
// envelope. `evaluate_acceptance` gives one verdict per criterion from the
// run's output, its success flag, its tool-call counts and what is known of
// its files; it never fails as a whole (a problem with one criterion fails
// that criterion). Pure apart from reading files; any thread.
//
// File kinds read only regular files, at most kMaxArtifactBytes of them, so a
// target naming a FIFO, a device or a directory reads as absent instead of
// hanging or exhausting memory. Relative targets are taken from the
// artifacts' "base_dir"; callers pass the child's own root there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "query/task_contract.hpp"

namespace vesko::contract {

inline constexpr std::uintmax_t kMaxArtifactBytes = 64ull * 1024 * 1024;

// `usage`: {"tool_calls": {name: count}, "total", "mcp_calls"}; `artifacts`:
// {"base_dir": dir, "files": {target: {"exists", "bytes", "content", "pages", "path"}}}.
AcceptanceReport evaluate_acceptance(const TaskEnvelope& envelope, const nlohmann::json& output, bool execution_ok,
                                     const nlohmann::json& usage, const nlohmann::json& artifacts);

// Page objects ("/Type /Page", not "/Pages") of a PDF buffer; 0 without "%PDF-".
std::int64_t count_pdf_pages(std::string_view data);

// {"accepted": every result accepted, "results": written results sorted by task id}.
nlohmann::json task_fan_in_to_json(std::vector<TaskResult> results);

}  // namespace vesko::contract
