/*
 * Finds slash-command markdown files and expands them into prompts. Two folders are scanned: the
 * project's .vesko/commands, then the user config's commands. Both folders are walked recursively
 * with link-cycle protection, the file paths are sorted, project files that resolve outside the
 * project are skipped, and each command is named from its path below the folder. collect_commands
 * reads every file, while find_command reads only the one that would win a name; both give the
 * project first and the earlier path first. expand_prompt_command ties these together: it splits a
 * "/name args" prompt, looks the command up, and substitutes the arguments into the command's
 * body.
 */
#include "agent_defs/custom_commands.hpp"

#include <algorithm>

#include "agent_defs/agent_definition.hpp"
#include "agent_defs/dir_entries.hpp"
#include "agent_defs/front_matter.hpp"
#include "base/path_text.hpp"
#include "diagnostics/trace.hpp"
#include "settings/config_dir.hpp"
#include "settings/text_file.hpp"

namespace vesko::custom_commands {
namespace {
namespace fs = std::filesystem;

bool is_command_file(const fs::path& p) {
    std::error_code ec;
    // is_regular_file follows links, so a link to a .md file counts as a command file.
    return p.extension() == ".md" && fs::is_regular_file(p, ec);
}

std::string canonical_key(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::weakly_canonical(fs::absolute(p, ec), ec);
    // When canonicalising fails, the path as given is the key, so two routes to the same folder
    // may then both be walked.
    return ec ? vesko::path_utf8(p) : vesko::path_utf8(c);
}

void walk(const fs::path& dir, std::vector<fs::path>& files, std::set<std::string>& walked) {
    // A directory reached again (a link cycle, or a second link to it) is
    // not walked again, so the walk always ends.
    if (!walked.insert(canonical_key(dir)).second) return;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // Both an open error and an iteration error throw. find_command's callers rely on
    // expand_prompt_command catching them.
    if (ec) throw fs::filesystem_error("recursive_directory_iterator::operator++", dir, ec);
    std::vector<fs::path> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) throw fs::filesystem_error("recursive_directory_iterator::operator++", dir, ec);
        entries.push_back(it->path());
    }
    // All entries are gathered before any recursion, so no directory iterator stays open while a
    // subfolder is walked.
    for (const fs::path& e : entries) {
        if (fs::is_directory(e, ec)) walk(e, files, walked);
        else if (is_command_file(e)) files.push_back(e);
    }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The project's command files come with the project: one that resolves out of
// it (a link to a file of the user's) is no command, or /name and the
// SlashCommand tool would hand that file to the model although its read
// tools may not read it without asking. The folder is <root>/.vesko/commands.
bool counts_in_scope(const fs::path& folder, const fs::path& file, std::string_view scope) {
    return scope != "project" || agent_defs::resolves_inside(file, folder.parent_path().parent_path());
}

}  // namespace

std::string command_name(const fs::path& folder, const fs::path& file) {
    // Named by the path the walk took below the folder, so a command reached
    // through a directory link is named where the user sees it.
    std::error_code ec;
    fs::path rel = file.lexically_relative(folder);
    // A file that is not below the folder lexically is named by its file name alone.
    if (rel.empty() || *rel.begin() == "..") rel = file.filename();
    std::vector<std::string> parts;
    for (const fs::path& component : rel) {
        const std::string& s = vesko::path_utf8(component);
        std::size_t start = 0;
        while (true) {
            // Backslashes also split a component, so a file named "a\b.md" gives "a:b" just as
            // a/b.md does.
            const std::size_t at = s.find('\\', start);
            parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
            if (at == std::string::npos) break;
            start = at + 1;
        }
    }
    if (parts.empty()) return {};
    std::string& last = parts.back();
    const std::size_t dot = last.rfind('.');
    // Only the last extension is dropped, and a leading dot is kept. For example, "x.tar.md" gives
    // "x.tar" and ".md" stays ".md".
    if (dot != std::string::npos && dot != 0) last.erase(dot);
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += ':';
        out += parts[i];
    }
    return out;
}

void parse_command_front_matter(std::string_view front, CustomCommand& command) {
    std::size_t start = 0;
    // The "<=" bound lets a final line with no line feed be read. Setting start past the end after
    // that line stops the loop.
    while (start <= front.size()) {
        const std::size_t nl = front.find('\n', start);
        std::string_view line = front.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        start = nl == std::string_view::npos ? front.size() + 1 : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::string trimmed = trim_whitespace(line);
        if (trimmed.empty() || trimmed[0] == '#') continue;
        // Lines are split at the first colon only, so "description: a: b" gives "a: b". Unknown
        // keys are ignored, and a repeated key keeps its last value.
        const std::size_t colon = trimmed.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = trim_whitespace(std::string_view(trimmed).substr(0, colon));
        std::string value = strip_quotes(trim_whitespace(std::string_view(trimmed).substr(colon + 1)));
        if (key == "description") command.description = std::move(value);
        else if (key == "argument-hint") command.argument_hint = std::move(value);
        else if (key == "allowed-tools") command.allowed_tools = std::move(value);
        else if (key == "model") command.model = std::move(value);
    }
}

CustomCommand load_command_file(const fs::path& folder, const fs::path& file, const std::string& scope) {
    CustomCommand c;
    c.name = command_name(folder, file);
    c.scope = scope;
    c.path = vesko::path_utf8(file);
    const std::string text = read_text_file(file);
    std::string front;
    std::string body;
    // With no front matter, the whole file becomes the body and every front-matter field stays
    // empty.
    if (!agent_defs::split_front_matter(text, front, body)) {
        front.clear();
        body = text;
    }
    parse_command_front_matter(front, c);
    c.body = trim_whitespace(body);
    return c;
}

void scan_commands(const fs::path& folder, const std::string& scope, std::vector<CustomCommand>& out,
                   std::set<std::string>& taken) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return;
    {
        // A folder that is a directory but cannot be listed is skipped quietly here, before walk
        // would throw on it.
        fs::directory_iterator probe(folder, ec);
        if (ec) return;
    }
    std::vector<fs::path> files;
    std::set<std::string> walked;
    walk(folder, files, walked);
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
        if (!counts_in_scope(folder, f, scope)) continue;
        CustomCommand c = load_command_file(folder, f, scope);
        // taken is shared across both scans. A project command therefore hides a user command of
        // the same name, and within a folder the first file in path order wins.
        if (c.name.empty() || !taken.insert(c.name).second) continue;
        out.push_back(std::move(c));
    }
}

std::vector<CustomCommand> collect_commands(std::string_view root) {
    std::vector<CustomCommand> out;
    std::set<std::string> taken;
    scan_commands(vesko::utf8_path(root) / ".vesko" / "commands", "project", out, taken);
    scan_commands(vesko::utf8_path(settings::config_dir()) / "commands", "user", out, taken);
    // Both scans have already run, so sorting by name here mixes project and user commands
    // together.
    std::sort(out.begin(), out.end(), [](const CustomCommand& a, const CustomCommand& b) { return a.name < b.name; });
    return out;
}

std::optional<CustomCommand> find_command(std::string_view name, std::string_view root) {
    if (name.empty()) return std::nullopt;
    // Names come from paths alone, so only the file that wins the name (the
    // first in path order, the project's before the user's) is read: the
    // same command collect_commands would give, without reading every file.
    const std::pair<fs::path, const char*> folders[] = {
        {vesko::utf8_path(root) / ".vesko" / "commands", "project"},
        {vesko::utf8_path(settings::config_dir()) / "commands", "user"}};
    // Path order with the project first is the same order scan_commands uses, which is why the
    // first match is the winner.
    for (const auto& [folder, scope] : folders) {
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) continue;
        {
            fs::directory_iterator probe(folder, ec);
            if (ec) continue;
        }
        std::vector<fs::path> files;
        std::set<std::string> walked;
        walk(folder, files, walked);
        std::sort(files.begin(), files.end());
        for (const fs::path& f : files)
            if (command_name(folder, f) == name && counts_in_scope(folder, f, scope))
                return load_command_file(folder, f, scope);
    }
    return std::nullopt;
}

std::string expand_arguments(std::string_view body, std::string_view arguments) {
    const std::string args = trim_whitespace(arguments);
    std::vector<std::string_view> words;
    {
        const std::string_view a = args;
        std::size_t i = 0;
        // Words split on any whitespace. Runs of spaces give no empty words.
        while (i < a.size()) {
            while (i < a.size() && is_space(a[i])) ++i;
            const std::size_t b = i;
            while (i < a.size() && !is_space(a[i])) ++i;
            if (i > b) words.push_back(a.substr(b, i - b));
        }
    }
    static constexpr std::string_view kAll = "$ARGUMENTS";
    std::string out;
    out.reserve(body.size() + args.size());
    for (std::size_t i = 0; i < body.size();) {
        if (body[i] != '$') {
            out.push_back(body[i++]);
            continue;
        }
        if (body.substr(i, kAll.size()) == kAll) {
            out += args;
            i += kAll.size();
        } else if (i + 1 < body.size() && body[i + 1] >= '1' && body[i + 1] <= '9') {
            const std::size_t n = static_cast<std::size_t>(body[i + 1] - '0');
            // A number past the last word expands to nothing. Example: arguments "  a  b " give "a
            // b" with words {a, b}, so "x $2 $3 $ARGUMENTS" becomes "x b  a  b".
            if (n <= words.size()) out += words[n - 1];
            i += 2;
        } else {
            out.push_back('$');
            ++i;
        }
    }
    return out;
}

std::optional<CommandLine> split_command_line(std::string_view line, bool require_slash) {
    // Leading spaces and tabs are skipped here, but expand_prompt_command only reaches this call
    // when the prompt starts with '/'.
    const std::size_t b = line.find_first_not_of(" \t");
    if (b != std::string_view::npos) line.remove_prefix(b);
    if (!line.empty() && line[0] == '/') line.remove_prefix(1);
    else if (require_slash) return std::nullopt;
    CommandLine out;
    // Only a space ends the name, not a tab. Everything after that single space is kept untrimmed
    // as arguments, and expand_arguments trims it later.
    const std::size_t sp = line.find(' ');
    out.name = std::string(line.substr(0, sp));
    if (sp != std::string_view::npos) out.arguments = std::string(line.substr(sp + 1));
    return out;
}

std::optional<std::string> expand_prompt_command(std::string_view prompt, std::string_view root) {
    if (prompt.empty() || prompt[0] != '/') return std::nullopt;
    auto line = split_command_line(prompt, true);
    // A bare "/" gives an empty name and is left as typed.
    if (!line || line->name.empty()) return std::nullopt;
    std::optional<CustomCommand> command;
    try {
        command = find_command(line->name, root);
    } catch (const std::filesystem::filesystem_error& e) {
        // A commands folder that cannot be walked leaves the prompt as typed.
        trace::Tracer::instance().emit(3, "custom_commands", std::string("walk failed: ") + e.what());
        return std::nullopt;
    }
    // An unknown command also leaves the prompt as typed.
    if (!command) return std::nullopt;
    return expand_arguments(command->body, line->arguments);
}

}  // namespace vesko::custom_commands
