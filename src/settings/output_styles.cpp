/*
 * Finds output styles: Markdown files whose optional front matter sets a name and description and
 * whose body is prompt text. They are read from the project's .vesko/output-styles folder and the
 * configuration folder's output-styles, next to a built-in "default". Listing scans both folders
 * in that order with a shared set of taken names, so project files shadow user ones, then sorts by
 * name. Lookup reads NAME.md directly, project first. append_style_prompt turns the chosen style's
 * body into a prompt section that takes precedence over the default formatting guidance.
 */
#include "settings/output_styles.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/path_text.hpp"
#include "settings/config_dir.hpp"
#include "settings/text_file.hpp"

namespace vesko::output_styles {
namespace {

namespace sfs = std::filesystem;

// The characters ECMAScript's \s matches in narrow text.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The built-in style has an empty body, so append_style_prompt adds nothing for it.
OutputStyle builtin_style() {
    return {"default", "Vesko's standard concise CLI behavior.", "", "builtin", ""};
}

sfs::path project_folder(std::string_view root) { return vesko::utf8_path(root) / ".vesko" / "output-styles"; }

sfs::path user_folder() { return vesko::utf8_path(settings::config_dir()) / "output-styles"; }

}  // namespace

// Example: "---\nname: terse\n---\n\nBe brief." splits into front matter "name: terse\n" and body
// "Be brief.". Text that does not start with "---" is all body.
FrontMatter split_front_matter(std::string_view text) {
    FrontMatter none{"", std::string(text)};
    if (!text.starts_with("---")) return none;
    // The opening line: "---", then the longest run of whitespace, ending
    // right after its last line feed.
    std::size_t i = 3;
    std::size_t open_end = std::string_view::npos;
    while (i < text.size() && is_space(text[i])) {
        if (text[i] == '\n') open_end = i + 1;
        ++i;
    }
    // Text such as "---x", or a "---" with no line feed after it, has no opening line and is all
    // body.
    if (open_end == std::string_view::npos) return none;
    // The front matter runs to the first "---" after the opening.
    const std::size_t close = text.find("---", open_end);
    if (close == std::string_view::npos) return none;
    std::size_t body = close + 3;
    while (body < text.size() && is_space(text[body])) ++body;
    return {std::string(text.substr(open_end, close - open_end)), std::string(text.substr(body))};
}

void read_front_matter_keys(std::string_view front_matter, std::string& name, std::string& description) {
    std::size_t start = 0;
    // The <= lets a last line without a line feed be read. A final line feed produces one empty
    // line, which is skipped.
    while (start <= front_matter.size()) {
        std::size_t end = front_matter.find('\n', start);
        if (end == std::string_view::npos) end = front_matter.size();
        std::string_view raw = front_matter.substr(start, end - start);
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        start = end + 1;
        const std::string line = trim_whitespace(raw);
        if (line.empty() || line[0] == '#') continue;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = trim_whitespace(std::string_view(line).substr(0, colon));
        // Splits at the first colon only, so a value may contain colons. Empty values are ignored,
        // and a later non-empty key of the same name replaces an earlier one.
        const std::string value = strip_quotes(trim_whitespace(std::string_view(line).substr(colon + 1)));
        if (value.empty()) continue;
        if (key == "name") name = value;
        if (key == "description") description = value;
    }
}

std::optional<OutputStyle> read_style_file(std::string_view path, std::string_view fallback_name,
                                           std::string_view source) {
    std::error_code ec;
    const sfs::path file = vesko::utf8_path(path);
    // is_regular_file follows links. A missing path or a lookup error yields no style.
    if (!sfs::is_regular_file(file, ec)) return std::nullopt;
    const FrontMatter parts = split_front_matter(read_text_file(file));
    OutputStyle style;
    style.body = trim_whitespace(parts.body);
    style.source = std::string(source);
    style.path = std::string(path);
    read_front_matter_keys(parts.front_matter, style.name, style.description);
    // With no usable name key, the caller's fallback is used: the file stem when scanning, or the
    // requested name when looking up.
    if (style.name.empty()) style.name = std::string(fallback_name);
    return style;
}

void scan_style_dir(std::vector<OutputStyle>& list, std::set<std::string>& taken, std::string_view folder,
                    std::string_view source) {
    std::error_code ec;
    const sfs::path dir = vesko::utf8_path(folder);
    if (!sfs::is_directory(dir, ec)) return;
    sfs::directory_iterator it(dir, ec);
    if (ec) return;
    std::vector<sfs::path> files;
    for (; it != sfs::directory_iterator(); it.increment(ec)) {
        // A listing error stops the scan but keeps the files already found.
        if (ec) break;
        const sfs::path& p = it->path();
        if (p.extension() == ".md") files.push_back(p);
    }
    // Sorting by path makes the winner between two same-named styles independent of directory
    // listing order.
    std::sort(files.begin(), files.end());
    for (const sfs::path& file : files) {
        const std::string stem = vesko::path_utf8(file.stem());
        // A file is skipped when its stem is taken, but the style's resulting name is what gets
        // recorded, and that name comes from the front matter when present.
        if (taken.count(stem) != 0) continue;
        if (std::optional<OutputStyle> style = read_style_file(vesko::path_utf8(file), stem, source)) {
            taken.insert(style->name);
            list.push_back(std::move(*style));
        }
    }
}

std::vector<OutputStyle> list_output_styles(std::string_view root) {
    std::vector<OutputStyle> list{builtin_style()};
    // "default" starts out taken, so a default.md in either folder is skipped. The project folder
    // is scanned first, so its stems shadow the user folder's.
    std::set<std::string> taken{"default"};
    scan_style_dir(list, taken, vesko::path_utf8(project_folder(root)), "project");
    scan_style_dir(list, taken, vesko::path_utf8(user_folder()), "user");
    // stable_sort keeps same-named entries in built-in, project, user order.
    std::stable_sort(list.begin(), list.end(),
                     [](const OutputStyle& a, const OutputStyle& b) { return a.name < b.name; });
    return list;
}

std::optional<OutputStyle> find_output_style(std::string_view name, std::string_view root) {
    // Reads NAME.md directly, project folder before user folder, without scanning. The style's
    // front-matter name may differ from the name asked for.
    if (name.empty() || name == "default") return builtin_style();
    const std::string file = std::string(name) + ".md";
    if (auto s = read_style_file(vesko::path_utf8(project_folder(root) / vesko::utf8_path(file)), name, "project"))
        return s;
    return read_style_file(vesko::path_utf8(user_folder() / vesko::utf8_path(file)), name, "user");
}

std::string append_style_prompt(const OutputStyle& style) {
    // An empty body adds nothing to the prompt.
    if (style.body.empty()) return {};
    return "\n\n# Output Style: " + style.name +
           "\n\nThe user has selected a custom output style. Follow these response instructions, which take "
           "precedence over the default formatting guidance above:\n\n" +
           style.body + "\n";
}

}  // namespace vesko::output_styles
