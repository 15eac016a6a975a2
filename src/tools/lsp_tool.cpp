/*
 * Implements the lsp tool. handle_lsp_call first vets a caller-supplied `server` command as if it
 * were a shell command. handle_lsp then validates the input, resolves the file under the root and
 * picks a server command, and the vesko::lsp client runs the exchange. The JSON answer becomes
 * short text lines with one-based positions: locations as root-relative path:line:column, symbols
 * as an indented tree, hover as its text, and one diagnostic per line. For C and C++ files with no
 * clangd, diagnostics and documentSymbol fall back to built-in syntax checks and outlining.
 */
#include "tools/lsp_tool.hpp"

#include <nlohmann/json.hpp>

#include <system_error>

#include "agent/command_whitelist.hpp"
#include "agent/language_servers.hpp"
#include "agent/tool_dispatcher.hpp"
#include "agent/tool_handlers.hpp"
#include "agent/tool_paths.hpp"
#include "base/path_text.hpp"
#include "platform/fs.hpp"
#include "platform/tool_dispatch.hpp"
#include "tools/c_outline.hpp"

namespace vesko_agent {
namespace {

namespace stdfs = std::filesystem;
using json = nlohmann::json;
using vesko::query::ToolResult;

// Splits on ASCII white space with no quoting, so "clangd --log=error" gives two words and quote
// characters stay inside words. Blank text gives no words.
std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

// The LSP methods behind the `operation` values; null for diagnostics.
struct Operation {
    const char* name;
    const char* method;  // null: diagnostics
    bool needs_position;
};

// The first entry is the default when `operation` is absent. needs_position decides whether line
// and character are required.
constexpr Operation kOperations[] = {
    {"diagnostics", nullptr, false},
    {"definition", "textDocument/definition", true},
    {"references", "textDocument/references", true},
    {"hover", "textDocument/hover", true},
    {"documentSymbol", "textDocument/documentSymbol", false},
};

const char* symbol_kind_name(int kind) {
    static const char* kNames[] = {"file",     "module",   "namespace", "package",    "class",       "method",
                                   "property", "field",    "constructor", "enum",     "interface",   "function",
                                   "variable", "constant", "string",    "number",     "boolean",     "array",
                                   "object",   "key",      "null",      "enum member", "struct",     "event",
                                   "operator", "type parameter"};
    // Kinds use the protocol's 1-based numbering, hence kind - 1. Zero, negatives and values past
    // 26 print as "symbol".
    return kind >= 1 && kind <= 26 ? kNames[kind - 1] : "symbol";
}

// A file URI as a path shown to the model: relative to the root when inside.
std::string uri_to_shown_path(std::string uri, const stdfs::path& root) {
    if (uri.rfind("file://", 0) == 0) uri.erase(0, 7);
    std::string decoded;
    for (std::size_t i = 0; i < uri.size(); ++i) {
        // %XY is decoded only when two hex digits follow; a lone "%" or "%G1" is copied unchanged.
        if (uri[i] == '%' && i + 2 < uri.size() && std::isxdigit(static_cast<unsigned char>(uri[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(uri[i + 2]))) {
            decoded.push_back(static_cast<char>(std::stoi(uri.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            decoded.push_back(uri[i]);
        }
    }
    std::error_code ec;
    const stdfs::path base = stdfs::weakly_canonical(root, ec);
    if (const stdfs::path path = vesko::utf8_path(decoded); !ec && path_is_within(path, base)) {
        return vesko::generic_path_utf8(path.lexically_relative(base));
    }
    return decoded;
}

std::string position_text(const json& range) {
    const json start = range.is_object() ? range.value("start", json::object()) : json::object();
    return std::to_string(start.value("line", 0) + 1) + ":" + std::to_string(start.value("character", 0) + 1);
}

void append_locations(const json& result, const stdfs::path& root, std::vector<std::string>& lines) {
    auto one = [&](const json& loc) {
        if (!loc.is_object()) return;
        // Accepts both Location (uri, range) and LocationLink (targetUri, targetSelectionRange).
        const std::string uri = loc.contains("targetUri") ? loc.value("targetUri", "") : loc.value("uri", "");
        const json range = loc.contains("targetSelectionRange") ? loc["targetSelectionRange"]
                                                                : loc.value("range", json::object());
        lines.push_back("  " + uri_to_shown_path(uri, root) + ":" + position_text(range));
    };
    // The result may be one location, an array or null. Null and non-object items add no line,
    // which then reads as "No ... found".
    if (result.is_array()) {
        for (const json& loc : result) one(loc);
    } else {
        one(result);
    }
}

// Contents may be a string, an object with value, or an array of these. Array parts are joined by
// newlines, and empty parts are skipped.
std::string hover_text(const json& contents) {
    if (contents.is_string()) return contents.get<std::string>();
    if (contents.is_object()) return contents.value("value", std::string());
    if (contents.is_array()) {
        std::string out;
        for (const json& part : contents) {
            const std::string t = hover_text(part);
            if (t.empty()) continue;
            if (!out.empty()) out += "\n";
            out += t;
        }
        return out;
    }
    return {};
}

void append_symbols(const json& list, int depth, std::vector<std::string>& lines) {
    if (!list.is_array()) return;
    for (const json& s : list) {
        if (!s.is_object()) continue;
        // DocumentSymbol carries range directly, while SymbolInformation nests it in location. A
        // missing end falls back to the start.
        const json range = s.contains("range") ? s["range"] : s.value("location", json::object()).value("range", json::object());
        const json start = range.value("start", json::object());
        const json end = range.value("end", start);
        // Indentation is two spaces plus two per nesting level, so children sit under their
        // parent.
        std::string line(2 + 2 * static_cast<std::size_t>(depth), ' ');
        line += std::string(symbol_kind_name(s.value("kind", 0))) + " " + s.value("name", std::string()) + " (lines " +
                std::to_string(start.value("line", 0) + 1) + "-" + std::to_string(end.value("line", 0) + 1) + ")";
        lines.push_back(std::move(line));
        if (s.contains("children")) append_symbols(s["children"], depth + 1, lines);
    }
}

// The answer of a position or symbols question as the reply text.
ToolResult format_answer(const Operation& op, const std::string& path_text, const std::string& label,
                         const std::string& result_json, const stdfs::path& root) {
    // A result that fails to parse becomes a discarded value, which each branch below turns into
    // "No ..." or no lines.
    const json result = json::parse(result_json, nullptr, false);
    std::vector<std::string> lines;
    std::string what = op.name;
    if (std::string_view(op.name) == "hover") {
        const std::string text = result.is_object() ? hover_text(result.value("contents", json())) : std::string();
        if (text.empty()) return tool_ok("No hover information at this position of " + path_text + " (" + label + ").");
        // A final newline is added only when the text lacks one. The text is non-empty here, so
        // back() is valid.
        return tool_ok(path_text + ": hover (" + label + ")\n" + text + (text.back() == '\n' ? "" : "\n"));
    }
    if (std::string_view(op.name) == "documentSymbol") {
        append_symbols(result, 0, lines);
        what = "symbol(s)";
    } else {
        append_locations(result, root, lines);
        // Only definition and references reach this branch.
        what = std::string(op.name) == "definition" ? "definition(s)" : "reference(s)";
    }
    if (lines.empty()) return tool_ok("No " + std::string(op.name) + " found for " + path_text + " (" + label + ").");
    std::string text = path_text + ": " + std::to_string(lines.size()) + " " + what + " (" + label + ")\n";
    for (const std::string& l : lines) text += l + "\n";
    return tool_ok(text);
}

ToolResult format_diagnostics(const vesko::lsp::DiagnosticsResult& outcome, const std::string& path_text,
                              const std::string& label) {
    if (!outcome.ok) return tool_error("LSP: " + outcome.error);
    if (outcome.diagnostics.empty()) return tool_ok("No diagnostics for " + path_text + " (" + label + ").");
    std::string text = path_text + ": " + std::to_string(outcome.diagnostics.size()) + " diagnostic(s)\n";
    for (const vesko::lsp::Diagnostic& d : outcome.diagnostics) {
        // Values are widened to int64 before adding 1, so the largest int32 line cannot overflow.
        text += "  " + std::to_string(static_cast<std::int64_t>(d.line) + 1) + ":" +
                std::to_string(static_cast<std::int64_t>(d.character) + 1) + " " + vesko::lsp::severity_name(d.severity) +
                ": " + d.message;
        // Appends " [clang E1]" when both are set, " [clang]" or " [E1]" when only one is, and
        // nothing when neither is.
        if (!d.source.empty() || !d.code.empty()) {
            text += " [" + d.source;
            if (!d.code.empty()) text += (d.source.empty() ? "" : " ") + d.code;
            text += "]";
        }
        text += "\n";
    }
    return tool_ok(text);
}

// The C outline in the symbols layout, for C files without a server.
ToolResult outline_answer(const std::string& path_text, std::string_view content) {
    const auto symbols = vesko::tool::c_outline(content);
    // Lines are printed as c_outline reports them, with "built-in" where a server name would go.
    if (symbols.empty()) return tool_ok("No documentSymbol found for " + path_text + " (built-in).");
    std::string text = path_text + ": " + std::to_string(symbols.size()) + " symbol(s) (built-in)\n";
    for (const auto& s : symbols) {
        text += "  " + s.kind + " " + s.name + " (lines " + std::to_string(s.start_line) + "-" +
                std::to_string(s.end_line) + ")\n";
    }
    return tool_ok(text);
}

}  // namespace

vesko::lsp::DiagnosticsResult builtin_c_diagnostics(std::string_view text) {
    vesko::lsp::DiagnosticsResult out;
    out.ok = true;
    // Each syntax error becomes an error-severity diagnostic with source "builtin". ok is true
    // even with none, so an empty list reads as no diagnostics.
    for (const vesko::tool::SyntaxError& e : vesko::tool::c_syntax_errors(text)) {
        vesko::lsp::Diagnostic d;
        d.line = static_cast<std::int32_t>(e.row);
        d.character = static_cast<std::int32_t>(e.column);
        d.severity = 1;
        d.message = e.message;
        d.source = "builtin";
        out.diagnostics.push_back(std::move(d));
    }
    return out;
}

ToolResult handle_lsp(const json& input, const stdfs::path& root, std::uint32_t time_limit_ms) {
    const auto path_it = input.is_object() ? input.find("path") : input.end();
    if (!input.is_object() || path_it == input.end() || !path_it->is_string()) {
        return tool_error("LSP: missing or non-string `path`");
    }
    const std::string path_text = path_it->get<std::string>();

    const Operation* op = &kOperations[0];
    if (input.contains("operation")) {
        const json& o = input["operation"];
        op = nullptr;
        for (const Operation& candidate : kOperations) {
            // Names match exactly and case-sensitively. A non-string operation matches nothing and
            // is refused.
            if (o.is_string() && o.get<std::string>() == candidate.name) op = &candidate;
        }
        if (op == nullptr) {
            return tool_error("LSP: `operation` must be one of diagnostics, definition, references, hover, documentSymbol");
        }
    }
    json position = json::object();
    if (op->needs_position) {
        const json line = input.value("line", json());
        const json character = input.value("character", json());
        if (!line.is_number_integer() || !character.is_number_integer() || line.get<std::int64_t>() < 1 ||
            character.get<std::int64_t>() < 1) {
            return tool_error("LSP: `" + std::string(op->name) +
                              "` needs integer `line` and `character`, both counted from 1");
        }
        position["position"] = {{"line", line.get<std::int64_t>() - 1}, {"character", character.get<std::int64_t>() - 1}};
        if (std::string_view(op->name) == "references") position["context"] = {{"includeDeclaration", true}};
    }

    // The path must resolve inside the root. The server gets the resolved path, while replies keep
    // the text the caller gave.
    const std::optional<stdfs::path> resolved = resolve_tool_path(root, path_text, {});
    if (!resolved) return tool_error("LSP: path escapes rootDir or is absolute: " + path_text);
    std::error_code ec;
    if (!stdfs::is_regular_file(*resolved, ec) || ec) return tool_error("LSP: not a file: " + path_text);
    auto content = vesko::fs::read_file(vesko::path_utf8(*resolved));
    if (!content) return tool_error("LSP: cannot open " + path_text);
    const std::string file_path = vesko::path_utf8(*resolved);
    const std::string language = vesko::lsp::language_id_for_path(file_path);

    std::vector<std::string> command;
    const auto server_it = input.find("server");
    // Choice order: an explicit server string, then clangd for C and C++, then the configured
    // server. A blank server string gives an empty command, which the client refuses with "no LSP
    // server command".
    if (server_it != input.end() && server_it->is_string()) {
        command = split_words(server_it->get<std::string>());
    } else if (language == "c" || language == "cpp") {
        command = clangd_command(root);
        if (command.empty()) {
            // Without clangd, diagnostics and documentSymbol still answer from the built-in C
            // checks; position questions cannot.
            if (op->method == nullptr) return format_diagnostics(builtin_c_diagnostics(*content), path_text, "built-in");
            if (std::string_view(op->name) == "documentSymbol") return outline_answer(path_text, *content);
            return tool_error("LSP: `" + std::string(op->name) + "` needs a language server and no clangd was found");
        }
    } else {
        command = language_server_command(language);
        if (command.empty()) {
            return tool_error("LSP: no language server configured for \"" + path_text + "\" (language='" + language +
                              "'). Pass `server` to override.");
        }
    }
    // The label is the program's first word, shown in replies.
    const std::string label = command.empty() ? std::string() : command.front();

    if (op->method == nullptr) {
        return format_diagnostics(
            vesko::lsp::collect_diagnostics(command, vesko::path_utf8(root), file_path, *content, time_limit_ms),
            path_text, label);
    }
    const vesko::lsp::RequestResult answer = vesko::lsp::run_request(
        command, vesko::path_utf8(root), file_path, *content, op->method, position.dump(), time_limit_ms);
    if (!answer.ok) return tool_error("LSP: " + answer.error);
    return format_answer(*op, path_text, label, answer.result_json, root);
}

ToolResult handle_lsp_call(ToolDispatcher& d, const ToolCall& call) {
    const json& input = call.input;
    const auto server = input.is_object() ? input.find("server") : input.end();
    // A `server` string starts a program, so it passes the bash gates in order: shell tools
    // enabled, the whitelist, how the command resolves in the root's environment, then the
    // permission check. Without a `server` string, none of these gates run.
    if (input.is_object() && server != input.end() && server->is_string()) {
        const std::string& command = server->get_ref<const std::string&>();
        if (!d.shell_tools_enabled) {
            return tool_error("LSP: `server` starts a program; shell commands are disabled by --no-bash");
        }
        if (auto refusal = check_command_whitelist("bash", command, d.bash_whitelist)) {
            return tool_error("LSP: `server` refused: " + *refusal);
        }
        if (auto refusal =
                check_whitelist_resolution(command, d.bash_whitelist, vesko::path_utf8(d.root), call.permission.env)) {
            return tool_error("LSP: `server` refused: " + *refusal);
        }
        json as_shell = json::object();
        as_shell["command"] = command;
        // The command is checked as bash input {"command": ...}. A denial is returned with its
        // content prefixed.
        if (auto denied = d.check_permission("bash", as_shell.dump(), call.tool_use_id)) {
            denied->content = "LSP: `server` refused: " + denied->content;
            return *denied;
        }
    }
    return handle_lsp(input, d.root);
}

}  // namespace vesko_agent
