#include "tools/pdf_tool.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <system_error>

#include "agent/tool_paths.hpp"
#include "base/text.hpp"
#include "documents/pdf_text.hpp"
#include "documents/pdf_writer.hpp"
#include "os/files.hpp"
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

// The whole regular file; nothing for a directory, FIFO, device or a read error.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
    vesko::os::ReadBuffer buffer;
    if (vesko::os::read_regular_file(path.string(), 0, buffer) != vesko::os::RegularRead::read) return std::nullopt;
    return std::string(buffer.view());
}

bool has_high_byte(std::string_view bytes) {
    for (const char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    }
    return false;
}

}  // namespace

ToolResult handle_document_to_pdf(const json& input, const std::filesystem::path& root,
                                  const std::vector<std::filesystem::path>& added_dirs, bool reads_anywhere) {
    if (!input.is_object()) return tool_error("document_to_pdf: input must be an object");
    const std::string out = input.value("out", std::string());
    if (out.empty()) return tool_error("document_to_pdf: `out` is required");

    std::vector<std::string> inputs;
    if (auto it = input.find("inputs"); it != input.end() && it->is_array()) {
        for (const auto& v : *it) {
            if (v.is_string()) inputs.push_back(v.get<std::string>());
        }
    }
    if (auto it = input.find("input"); it != input.end() && it->is_string()) inputs.push_back(it->get<std::string>());
    if (inputs.empty()) return tool_error("document_to_pdf: provide `inputs[]` or `input`");

    std::string combined;
    json warnings = json::array();
    for (const auto& name : inputs) {
        const auto resolved = resolve_read_path(root, name, added_dirs, reads_anywhere);
        if (!resolved) return tool_error("document_to_pdf: input path not allowed: " + name);
        const auto content = read_whole(*resolved);
        if (!content) return tool_error("document_to_pdf: cannot read " + name);
        if (has_high_byte(*content)) {
            warnings.push_back("input '" + name +
                               "' has non-ASCII text; a Unicode font (set VESKO_PDF_FONT or install a system CJK "
                               "font) is required or those glyphs render as '?'");
        }
        combined += *content;
        combined += "\n\n";
    }

    const auto target = resolve_tool_path(root, out, added_dirs);
    if (!target) return tool_error("document_to_pdf: output path not allowed: " + out);
    std::error_code ec;
    std::filesystem::create_directories(target->parent_path(), ec);
    const auto layout = tool_layout();
    if (!vesko::pdf::write_file(target->string(), vesko::pdf::markdown_to_lines(combined, layout), layout)) {
        return tool_error("document_to_pdf: failed to write " + out);
    }

    const std::string written = read_whole(*target).value_or(std::string());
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
