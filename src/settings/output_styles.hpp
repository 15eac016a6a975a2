// Output styles: Markdown files whose body is appended to the system prompt
// under a fixed heading. Project styles (.vesko/output-styles/*.md) hide user
// styles (output-styles/*.md in the configuration directory) of the same
// name; the builtin "default" stands for no override. File names are matched
// case-sensitively, as the file system does here.
//
// A file may open with front matter: "---", optional whitespace up to a line
// feed, key: value lines, and "---" again (wherever it stands), followed by
// any whitespace. The scanner is a plain loop over the text, linear in its
// length, so a large file cannot exhaust the stack.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesko::output_styles {

struct OutputStyle {
    std::string name;
    std::string description;
    std::string body;
    std::string source;  // "project", "user" or "builtin"
    std::string path;    // empty for the builtin
};

// All styles, the builtin included, sorted by name.
std::vector<OutputStyle> list_output_styles(std::string_view root);

// "" and "default" give the builtin; else <name>.md of the project, then of
// the user folder.
std::optional<OutputStyle> find_output_style(std::string_view name, std::string_view root);

// "\n\n# Output Style: <name>\n\n<preamble>\n\n<body>\n", or "" for an empty body.
std::string append_style_prompt(const OutputStyle& style);

std::optional<OutputStyle> read_style_file(std::string_view path, std::string_view fallback_name,
                                           std::string_view source);

struct FrontMatter {
    std::string front_matter;  // empty without a front-matter block
    std::string body;
};
FrontMatter split_front_matter(std::string_view text);

// Fills `name` and `description` from "name: ..." and "description: ..."
// lines (trimmed, one pair of quotes stripped; empty values ignored).
void read_front_matter_keys(std::string_view front_matter, std::string& name, std::string& description);

void scan_style_dir(std::vector<OutputStyle>& list, std::set<std::string>& taken, std::string_view folder,
                    std::string_view source);

}  // namespace vesko::output_styles
