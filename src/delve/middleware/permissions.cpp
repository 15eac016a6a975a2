/*
 * Guards the file tools with ordered allow and deny rules on paths. transform_tools wraps each
 * tool named in the operation table in PermissionedTool. That wrapper normalises the tool's path
 * argument, refuses the call when permission_denied says so, and otherwise runs the tool. For ls,
 * glob and grep it then drops listed paths that reads may not reach. permission_denied goes
 * through the rules in order, and the first rule that covers the operation and has a matching
 * pattern decides. The constructor rejects patterns that are relative or contain ".." or "~"
 * segments.
 */
#include "delve/middleware/permissions.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>

#include <fmt/format.h>

#include "delve/backends/file_data.hpp"

namespace delve::middleware {

namespace {

const std::map<std::string, FilesystemOperation>& tool_operations() {
    // Only these seven tool names get wrapped; any other tool passes through transform_tools
    // unchanged.
    static const std::map<std::string, FilesystemOperation> table{
        {"ls", FilesystemOperation::read},         {"read_file", FilesystemOperation::read},
        {"glob", FilesystemOperation::read},       {"grep", FilesystemOperation::read},
        {"write_file", FilesystemOperation::write}, {"edit_file", FilesystemOperation::write},
        {"execute", FilesystemOperation::execute}};
    return table;
}

std::string tested_path(const json& args) {
    if (args.is_object()) {
        // "file_path" wins over "path". When neither is a string, "/" is tested, so a glob or grep
        // without a path is checked as the root, and glob's pattern is not checked at all.
        if (auto it = args.find("file_path"); it != args.end() && it->is_string()) return it->get<std::string>();
        if (auto it = args.find("path"); it != args.end() && it->is_string()) return it->get<std::string>();
    }
    return "/";
}

// The path as the backends will see it ("//", "/./", backslashes and a missing
// leading slash folded away), or nothing when the backends will refuse it.
std::optional<std::string> normalised(const std::string& path) {
    try {
        // validate_path throws for a path the backends refuse; an empty path is tested as the
        // root.
        return backends::validate_path(path.empty() ? std::string("/") : path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool read_denied(const PermissionRules& rules, const std::string& path) {
    return permission_denied(rules, FilesystemOperation::read, path);
}

// A listed path is hidden when it, or anything below it, is denied.
bool hidden(const PermissionRules& rules, std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // Trailing slashes are trimmed first, the root excepted. The second test catches rules written
    // for a directory's contents, so the directory entry itself is hidden too.
    return read_denied(rules, path) || read_denied(rules, path + "/");
}

std::vector<std::string> lines_of(const std::string& text) {
    // Splits on '\n' and keeps empty pieces: "a\nb" gives ["a", "b"] and "a\n" gives ["a", ""].
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

std::string join(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) {
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

// Removes denied paths from the text of ls, glob and grep. Their results are
// path lines; grep's content mode has "<path>:" headers over indented hits and
// count mode "<path>: <n>" lines. Texts that are not listings pass unchanged.
std::optional<std::string> filter_listing(const PermissionRules& rules, const std::string& tool, const std::string& text) {
    // Error and empty-result texts do not start with '/', so they come back untouched.
    if (text.empty() || text[0] != '/') return text;
    std::vector<std::string> kept;
    bool skipping = false;
    for (const std::string& line : lines_of(text)) {
        // Grep's indented hit lines follow the fate of the header above them through the skipping
        // flag.
        if (tool == "grep" && line.rfind("  ", 0) == 0) {
            if (!skipping) kept.push_back(line);
            continue;
        }
        std::string path = line;
        if (tool == "grep") {
            // "/a.txt:" is a content header. "/a.txt: 3" is a count line, recognised because only
            // digits follow ": ", and it is cut back to "/a.txt".
            if (!path.empty() && path.back() == ':') {
                path.pop_back();
            } else if (auto colon = path.rfind(": "); colon != std::string::npos &&
                                                      path.find_first_not_of("0123456789", colon + 2) == std::string::npos) {
                path.resize(colon);
            }
        }
        skipping = hidden(rules, path);
        if (!skipping) kept.push_back(line);
    }
    if (!kept.empty()) return join(kept);
    // Nothing left means the caller swaps in the tool's own empty message.
    return std::nullopt;
}

class PermissionedTool : public corvane::BaseTool {
public:
    PermissionedTool(corvane::ToolPtr inner, FilesystemOperation op, PermissionRules rules)
        : corvane::BaseTool(inner->name, inner->description, inner->args_schema),
          inner_(std::move(inner)),
          op_(op),
          rules_(std::move(rules)) {}

    std::string invoke(const json& args, const corvane::RunnableConfig& config) override {
        const std::string raw = tested_path(args);
        const auto path = normalised(raw);
        // A path the backends would refuse goes straight to the tool, which gives its own refusal.
        if (!path) return inner_->invoke(args, config);  // the tool refuses the path itself
        if (permission_denied(rules_, op_, *path)) {
            // The message quotes the raw argument as the model wrote it, not the normalised form.
            return fmt::format("Permission denied: {} on {} blocked by FilesystemPermission rules.", name, raw);
        }
        std::string result = inner_->invoke(args, config);
        // Only listings are filtered, after the tool has run; other tools' results come back as
        // they are.
        if (name != "ls" && name != "glob" && name != "grep") return result;
        if (auto filtered = filter_listing(rules_, name, result)) return *filtered;
        // These texts match what the glob, grep and ls tools return when they find nothing.
        if (name == "glob") return "(no matches)";
        if (name == "grep") return "No matches found";
        return "(empty directory: " + raw + ")";
    }

private:
    corvane::ToolPtr inner_;
    FilesystemOperation op_;
    PermissionRules rules_;
};

}  // namespace

bool permission_denied(const PermissionRules& rules, FilesystemOperation op, const std::string& path) {
    for (const auto& rule : rules) {
        if (std::find(rule.operations.begin(), rule.operations.end(), op) == rule.operations.end()) continue;
        for (const auto& pattern : rule.paths) {
            if (backends::glob_matches(pattern, path)) return rule.effect == PermissionEffect::deny;
        }
    }
    return false;
}

PermissionMiddleware::PermissionMiddleware(PermissionRules rules) : rules_(std::move(rules)) {
    for (const auto& rule : rules_) {
        for (const auto& pattern : rule.paths) {
            // Bad patterns throw std::invalid_argument here, when the middleware is built, rather
            // than while a run is under way.
            if (pattern.empty() || pattern[0] != '/') {
                throw std::invalid_argument(fmt::format("Permission path must start with '/': {}", pattern));
            }
            for (const auto& part : backends::split_path(pattern)) {
                if (part == "..") throw std::invalid_argument(fmt::format("Permission path must not contain '..': {}", pattern));
                if (part == "~") throw std::invalid_argument(fmt::format("Permission path must not contain '~': {}", pattern));
            }
        }
    }
}

corvane::ToolPtr PermissionMiddleware::transform_tools(corvane::ToolPtr tool) {
    if (!tool) return tool;
    auto it = tool_operations().find(tool->name);
    if (it == tool_operations().end()) return tool;
    // Each wrapper gets its own copy of the rules.
    return std::make_shared<PermissionedTool>(std::move(tool), it->second, rules_);
}

}  // namespace delve::middleware
