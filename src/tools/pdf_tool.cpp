#include "tools/pdf_tool.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "agent/tool_paths.hpp"
#include "base/path_text.hpp"
#include "base/text.hpp"
#include "documents/pdf_text.hpp"
#include "documents/pdf_writer.hpp"
#include "os/files.hpp"
#include "perm/call_summary.hpp"
#include "platform/fs.hpp"
#include "platform/tool_dispatch.hpp"

namespace vesko_agent {
namespace {

using nlohmann::json;
using vesko::query::ToolResult;

// The page layout of the tool: US Letter, 54-point margins, 9-point text on
// 11-point lines, 95 columns.
vesko::pdf::Layout tool_layout() {
    vesko::pdf::Layout layout;
    layout.page_width = 612;
    layout.page_height = 792;
    layout.margin = 54;
    layout.font_size = 9;
    layout.leading = 11.0;
    layout.columns = 95;
    return layout;
}

std::string mib_text(std::uint64_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MiB"; }

// The input `name` at `path`, appended to `combined`, or the refusal. Only a
// regular file is read, and only while the inputs together stay within the
// bound.
std::optional<std::string> append_input(const std::string& name, const std::filesystem::path& path,
                                        std::string& combined) {
    const std::uint64_t left = kMaxPdfInputBytes - std::min<std::uint64_t>(combined.size(), kMaxPdfInputBytes);
    const std::string bound = "; one call reads at most " + mib_text(kMaxPdfInputBytes) + " (" +
                              std::to_string(kMaxPdfInputBytes) +
                              " bytes) of input, all files together. Nothing was written: convert a smaller file "
                              "or fewer files";
    vesko::os::ReadBuffer buffer;
    // One byte more than is left, since a limit of 0 would mean none; a file
    // of just that byte more is refused below.
    switch (vesko::os::read_regular_file(vesko::path_utf8(path), left + 1, buffer)) {
        case vesko::os::RegularRead::read: break;
        case vesko::os::RegularRead::too_large: {
            std::error_code ec;
            const std::uintmax_t size = std::filesystem::file_size(path, ec);
            const std::string size_text = ec ? std::string() : " (" + std::to_string(size) + " bytes)";
            return "document_to_pdf: input '" + name + "'" + size_text + " is past the input bound" + bound;
        }
        default: return "document_to_pdf: cannot read " + name;
    }
    if (buffer.view().size() > left) {
        return "document_to_pdf: input '" + name + "' (" + std::to_string(buffer.view().size()) +
               " bytes) is past the input bound" + bound;
    }
    combined += buffer.view();
    combined += "\n\n";
    return std::nullopt;
}

// The warning of what the PDF cannot show, or nothing when it shows it all.
std::optional<std::string> unshown_warning(const vesko::pdf::RenderSummary& summary) {
    if (summary.unshown == 0) return std::nullopt;
    const bool one = summary.unshown == 1;
    const std::string count =
        std::to_string(summary.unshown) + (one ? " character of the text " : " characters of the text ");
    if (summary.embedded) {
        return count + (one ? "has" : "have") + " no glyph in the embedded font and " + (one ? "shows" : "show") +
               " as its missing-glyph mark; set VESKO_PDF_FONT to a TrueType font that covers " +
               (one ? "it" : "them");
    }
    return count + (one ? "shows" : "show") +
           " as '?': no Unicode font was found (set VESKO_PDF_FONT to a TrueType font or install a system CJK font)";
}

// Whether the file begins as every PDF file does.
bool starts_as_pdf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    char head[5] = {};
    return in.read(head, sizeof head) && std::string_view(head, sizeof head) == "%PDF-";
}

}  // namespace

ToolResult handle_document_to_pdf(const json& input, const std::filesystem::path& root,
                                  const std::vector<std::filesystem::path>& added_dirs, bool reads_anywhere,
                                  ReadStateMap& read_state) {
    const auto accesses = vesko::perm::tool_file_accesses("document_to_pdf", input);
    if (!accesses) return tool_error("document_to_pdf: input must be an object");
    const std::string& out = accesses->write;
    if (out.empty()) return tool_error("document_to_pdf: `out` is required");
    const std::vector<std::string>& inputs = accesses->reads;
    if (inputs.empty()) return tool_error("document_to_pdf: provide `inputs[]` or `input`");

    std::string combined;
    for (const auto& name : inputs) {
        const auto resolved = resolve_read_path(root, name, added_dirs, reads_anywhere);
        if (!resolved) return tool_error("document_to_pdf: input path not allowed: " + name);
        if (auto refusal = append_input(name, *resolved, combined)) return tool_error(*refusal);
    }

    const auto target = resolve_tool_path(root, out, added_dirs);
    if (!target) return tool_error("document_to_pdf: output path not allowed: " + out);
    std::error_code ec;
    std::filesystem::create_directories(target->parent_path(), ec);
    // An existing PDF at the output is one this tool makes again (a report
    // redone) and is replaced as asked; any other existing file the run has
    // not read is the user's (a note, the Markdown source itself) and stays.
    // The PDF replaces the file by renaming a new one over it, which only the
    // folder's permissions judge: a file the user made read-only is left as
    // it is.
    if (std::filesystem::is_regular_file(*target, ec) && !starts_as_pdf(*target)) {
        if (auto refusal = check_read_state(read_state, *target)) {
            return tool_error("document_to_pdf: \"" + out + "\" already exists and was left unchanged. " +
                              refusal->content);
        }
    }
    if (!vesko::fs::check_writable(vesko::path_utf8(*target))) {
        return tool_error("document_to_pdf: \"" + out + "\" is read-only for this user; it was left unchanged.");
    }
    const auto layout = tool_layout();
    const auto summary =
        vesko::pdf::write_file(vesko::path_utf8(*target), vesko::pdf::markdown_to_lines(combined, layout), layout);
    if (!summary) return tool_error("document_to_pdf: failed to write " + out);
    record_read_state(read_state, *target, false);
    json warnings = json::array();
    if (auto warning = unshown_warning(*summary)) warnings.push_back(std::move(*warning));

    vesko::os::ReadBuffer buffer;
    const bool read_back =
        vesko::os::read_regular_file(vesko::path_utf8(*target), 0, buffer) == vesko::os::RegularRead::read;
    const std::string_view written = read_back ? buffer.view() : std::string_view();
    const std::int64_t pages = vesko::pdf::count_pages(written);
    const bool header = written.size() >= 5 && written.compare(0, 5, "%PDF-") == 0;
    if (!header) warnings.push_back("output is not a well-formed PDF (missing %PDF- header)");
    if (pages < 1) warnings.push_back("no PDF pages detected in the output");
    const bool ok = header && pages >= 1;
    const json reply = {{"bytes", written.size()}, {"inputs", inputs.size()}, {"ok", ok},
                        {"pages", pages},          {"path", out},            {"warnings", std::move(warnings)}};
    const std::string text = vesko::text::safe_json_dump(reply);
    return ok ? tool_ok(text) : tool_error(text);
}

}  // namespace vesko_agent
