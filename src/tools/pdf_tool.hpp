// document_to_pdf: joins Markdown or plain-text files into one PDF, in
// process. The inputs are read whole in order (each followed by a blank line),
// laid out by the PDF writer on US Letter pages at 95 columns, written with
// one atomic replace, then read back and checked: the file must begin with
// "%PDF-" and hold at least one page. The reply is a compact JSON report
// {bytes, inputs, ok, pages, path, warnings}; a report with ok false comes
// back as an error result. The warnings say how many characters the PDF
// cannot show (no Unicode font found, or none in the embedded font).
//
// Bound: one call reads at most kMaxPdfInputBytes (4 MiB) of input, all files
// together; past it the call is refused before anything is written, and the
// refusal names the bound. Inputs resolve like the read tools (only regular
// files are read; a FIFO or device is never waited on), the output is confined
// like the write tools. An existing output that is a PDF is replaced; any
// other existing file only when `read_state` shows this run read it whole, or
// wrote it, and nobody changed it since (as write_file asks); either only when
// this user may write it. The PDF written is recorded there. Any failure before the write leaves an existing output
// untouched. Keeps no state of its own; runs under the dispatcher's tool lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/tool_paths.hpp"
#include "platform/tool_result.hpp"

namespace vesko_agent {

inline constexpr std::uint64_t kMaxPdfInputBytes = 4ull * 1024 * 1024;

vesko::query::ToolResult handle_document_to_pdf(const nlohmann::json& input, const std::filesystem::path& root,
                                                const std::vector<std::filesystem::path>& added_dirs,
                                                bool reads_anywhere, ReadStateMap& read_state);

}  // namespace vesko_agent
