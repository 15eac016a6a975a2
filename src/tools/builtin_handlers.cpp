/*
 * Implements the built-in file, search, web and shell tools and binds them to their names in a
 * ToolHandlerTable. Each handler checks its JSON input with text_key and opt, and resolves any
 * path against the project root and the added directories. It then calls the matching tool library
 * and turns the outcome into one text reply through tool_ok or tool_error. State that lasts
 * between calls lives in the ToolDispatcher: read_state, which write and edit consult before
 * changing a file, the shell's working directory, the background shell registry and the cached
 * file index. register_builtin_tools adds the skill tools first and the session tools last.
 */
#include "tools/builtin_handlers.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <optional>
#include <system_error>

#include "agent/command_whitelist.hpp"
#include "agent/edit_diff.hpp"
#include "agent/handler_callbacks.hpp"
#include "agent/multimodal.hpp"
#include "agent/tool_dispatcher.hpp"
#include "agent/tool_handlers.hpp"
#include "agent/web_guard.hpp"
#include "base/path_text.hpp"
#include "base/text.hpp"
#include "model_access/http_client.hpp"
#include "perm/matchers.hpp"
#include "model_access/user_agent.hpp"
#include "platform/bgshell.hpp"
#include "platform/fs.hpp"
#include "platform/tool_dispatch.hpp"
#include "query/cancellation_token.hpp"
#include "tools/background_shell.hpp"
#include "tools/canvas_tool.hpp"
#include "tools/document_tool.hpp"
#include "tools/edit_engine.hpp"
#include "tools/file_index.hpp"
#include "tools/glob.hpp"
#include "tools/glob_search.hpp"
#include "tools/guarded_command.hpp"
#include "tools/grep.hpp"
#include "tools/html_text.hpp"
#include "tools/notebook_edit.hpp"
#include "tools/pdf_tool.hpp"
#include "tools/read_lines.hpp"
#include "tools/session_tools.hpp"
#include "tools/shell_run.hpp"
#include "tools/skill_tools.hpp"
#include "tools/todo_tools.hpp"

namespace vesko_agent {
namespace {

namespace stdfs = std::filesystem;
using vesko::query::ToolResult;

// A required text key: present only when the input is an object holding a
// JSON string under that name.
const std::string* text_key(const nlohmann::json& input, const char* key) {
    if (!input.is_object()) return nullptr;
    auto it = input.find(key);
    if (it == input.end() || !it->is_string()) return nullptr;
    // The returned pointer points into `input`, so it stays valid only while that JSON is alive
    // and unchanged.
    return it->get_ptr<const std::string*>();
}

// Optional keys: absent gives the default; a present value of the wrong type
// throws (the dispatcher reports it).
template <typename T>
T opt(const nlohmann::json& input, const char* key, T fallback) {
    // json::value throws on a non-object, so that case takes the fallback first. An array as input
    // gives every option its default.
    if (!input.is_object()) return fallback;
    return input.value(key, fallback);
}

std::string content_of(const stdfs::path& path) {
    auto bytes = vesko::fs::read_file(vesko::path_utf8(path));
    // A file that cannot be read gives an empty string, the same as an empty file. Callers use it
    // as the text before a change.
    return bytes ? std::move(*bytes) : std::string();
}

// The first of path, file_path, filepath, filename that is a JSON string;
// an empty one counts as missing.
const std::string* write_path_key(const nlohmann::json& input) {
    for (const char* key : {"path", "file_path", "filepath", "filename"}) {
        // The loop stops at the first key holding a string, even an empty one. {"path": "",
        // "file_path": "a.txt"} gives null, not a.txt.
        if (const std::string* p = text_key(input, key)) return p->empty() ? nullptr : p;
    }
    return nullptr;
}

// The string elements of an optional array key; other elements are ignored.
std::vector<std::string> string_elements(const nlohmann::json& input, const char* key) {
    std::vector<std::string> out;
    if (!input.is_object()) return out;
    auto it = input.find(key);
    if (it == input.end() || !it->is_array()) return out;
    for (const auto& e : *it)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

std::optional<std::string> first_pattern_error(const std::vector<std::string>& patterns, const char* tool) {
    // Only the first invalid pattern is reported, as "<tool>: <message>".
    for (const auto& p : patterns)
        if (auto e = vesko::tool::glob_pattern_error(p)) return std::string(tool) + ": " + *e;
    return std::nullopt;
}

// The child environment of a shell call: the call's extra pairs (later ones
// win), then the whitelist's PATH.
std::unordered_map<std::string, std::string> shell_env(const EnvOverrides& extra,
                                                       const std::vector<std::string>& whitelist) {
    std::map<std::string, std::string> env;
    // Assignment overwrites, so the last pair for a name is the one kept. apply_whitelist_path
    // then works on this map with the whitelist and `extra`.
    for (const auto& [name, value] : extra) env[name] = value;
    apply_whitelist_path(env, whitelist, extra);
    return {env.begin(), env.end()};
}

// The shell gets the whole command as one argument, and the system takes at
// most 128 KiB in one argument (less the few bytes the working-directory
// capture appends): a longer command cannot even start. Said so up front,
// with what to do instead, rather than as a bare spawn failure.
constexpr std::size_t kMaxShellCommandBytes = 126 * 1024;

std::optional<ToolResult> command_too_long(const std::string& command) {
    // 126 * 1024 is 129024 bytes. A command of exactly that length passes, and one byte more gets
    // the refusal with its size.
    if (command.size() <= kMaxShellCommandBytes) return std::nullopt;
    return tool_error("bash: the command is " + std::to_string(command.size()) + " bytes, more than the " +
                      std::to_string(kMaxShellCommandBytes) +
                      " bytes a command may have; write long text to a file with write_file and run a short "
                      "command on it");
}

ToolResult handle_bash(ToolDispatcher& d, const ToolCall& call) {
    const std::string* command = text_key(call.input, "command");
    if (!command) return tool_error("bash: missing or non-string `command`");
    // A command of only spaces, tabs and line breaks is refused like an empty one.
    if (command->find_first_not_of(" \t\r\n") == std::string::npos) return tool_error("bash: empty `command`");
    if (auto refusal = command_too_long(*command)) return *refusal;
    // The first call starts in the project root. Later calls keep the directory the shell has
    // moved to, stored in the dispatcher.
    if (d.shell_cwd.empty()) d.shell_cwd = vesko::path_utf8(d.root);
    if (auto refusal = check_command_whitelist("bash", *command, d.bash_whitelist)) return tool_error(*refusal);
    const EnvOverrides& extra = call.permission.env;
    // The text check comes first. This one then checks how the command resolves from the current
    // directory with the call's environment.
    if (auto refusal = check_whitelist_resolution(*command, d.bash_whitelist, d.shell_cwd, extra))
        return tool_error(*refusal);
    vesko::tool::ForegroundShell shell;
    shell.command = *command;
    shell.root = vesko::path_utf8(d.root);
    shell.shell_cwd = &d.shell_cwd;
    shell.track_shell_cwd = d.shell_hooks_flag;
    shell.timeout_ms = d.shell_timeout_ms;
    shell.env = shell_env(extra, d.bash_whitelist);
    shell.cancel_token = d.cancel_token;
    bool moved = false;
    // The callback only notes that a change happened. after_shell_directory_change then runs once,
    // after the result is in, and may add to it.
    shell.on_shell_cwd_change = [&moved](std::string_view, std::string_view) { moved = true; };
    ToolResult result =
        run_guarded_command(d, "bash", call.permission, [&] { return vesko::tool::run_foreground_shell(shell); });
    if (moved) after_shell_directory_change(d, "bash", result);
    return result;
}

ToolResult handle_bash_background(ToolDispatcher& d, const ToolCall& call) {
    const std::string* command = text_key(call.input, "command");
    if (!command) return tool_error("bash: missing or non-string `command`");
    if (command->find_first_not_of(" \t\r\n") == std::string::npos) return tool_error("bash: empty `command`");
    if (auto refusal = command_too_long(*command)) return *refusal;
    if (auto refusal = check_command_whitelist("bash", *command, d.bash_whitelist)) return tool_error(*refusal);
    // Made on the first background command. Until then BashOutput and KillShell answer that no
    // background shells have been started.
    if (!d.background_shells) d.background_shells = std::make_shared<vesko::bgshell::Registry>();
    // A working directory that is gone is refused here. The refusal goes through the same
    // directory-change follow-up as a foreground move.
    if (auto refused = vesko::tool::refuse_missing_shell_cwd("bash", vesko::path_utf8(d.root), d.shell_cwd, {})) {
        after_shell_directory_change(d, "bash", *refused);
        return *refused;
    }
    // Unlike the foreground path, an empty shell_cwd falls back to the root without being stored.
    const std::string cwd = d.shell_cwd.empty() ? vesko::path_utf8(d.root) : d.shell_cwd;
    const EnvOverrides& extra = call.permission.env;
    if (auto refusal = check_whitelist_resolution(*command, d.bash_whitelist, cwd, extra)) return tool_error(*refusal);
    // Computed once, so the resolution check above and the start use the same directory and
    // environment.
    const auto env = shell_env(extra, d.bash_whitelist);
    // start_guarded_background hands `id` to the lambda, which fills it through the starter's
    // id_out.
    return start_guarded_background(d, "bash", call.permission, [&](std::string& id) {
        return vesko::tool::start_background_shell(*d.background_shells, *command, cwd, env, &id);
    });
}

// A file tool that may write vesko's configuration once the user approved
// it: while background commands are watched, what they did so far is
// checked first, and the snapshot then takes the tool's own write as it is.
ToolHandler with_accepted_write(std::string_view tool, ToolHandler handler) {
    return [tool, handler = std::move(handler)](ToolDispatcher& d, const ToolCall& c) {
        // Without a guard, or with no background commands being watched, the handler runs
        // unchanged.
        if (!d.config_guard) return handler(d, c);
        const auto guard = shared_config_guard(d);
        if (!guard->watching_background()) return handler(d, c);
        ToolResult earlier;
        // The background check runs before the write, so what those commands changed is judged
        // apart from this tool's own change. accept_current after the write then takes the tool's
        // change into the snapshot.
        check_background_commands(d, tool, earlier);
        ToolResult result = handler(d, c);
        guard->accept_current();
        // A check that produced text is appended to the tool's reply. The result is an error if
        // either one is, so a successful write after a flagged background change comes back with
        // is_error set.
        if (!earlier.content.empty()) {
            result.content += "\n" + earlier.content;
            result.is_error = result.is_error || earlier.is_error;
        }
        return result;
    };
}

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD

std::size_t count_of(std::string_view text, std::string_view needle) {
    std::size_t n = 0;
    // Matches are counted without overlap, each search starting after the previous match: "aaa"
    // holds "aa" once.
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// Whether the file's first bytes are those of `media` (the types the
// multimodal read sends). A file that only carries the extension (a Git LFS
// pointer named logo.png, say) would be refused by the model's provider, and
// the refusal would stay in the conversation; it is read as text instead.
bool looks_like_media(const stdfs::path& path, const std::string& media) {
    std::ifstream in(path, std::ios::binary);
    char head[12] = {};
    in.read(head, sizeof head);
    // gcount is the number of bytes actually read. A file shorter than a signature gives a shorter
    // view and fails its check.
    const std::string_view got(head, static_cast<std::size_t>(in.gcount()));
    if (media == "image/png") return got.starts_with("\x89PNG\r\n\x1A\n");
    if (media == "image/jpeg") return got.starts_with("\xFF\xD8\xFF");
    if (media == "image/gif") return got.starts_with("GIF87a") || got.starts_with("GIF89a");
    // WebP needs all 12 bytes: RIFF at the start and WEBP at offset 8, with four bytes between
    // them.
    if (media == "image/webp") return got.size() == 12 && got.starts_with("RIFF") && got.substr(8) == "WEBP";
    if (media == "application/pdf") return got.starts_with("%PDF-");
    // Media types without a listed signature pass on the extension alone.
    return true;
}

}  // namespace

ToolResult handle_read_file(const nlohmann::json& input, const stdfs::path& root, const Dirs& added_dirs,
                            bool reads_anywhere, ReadStateMap& read_state, const stdfs::path& session_dir) {
    const std::string* path = text_key(input, "path");
    if (!path) return tool_error("read_file: missing or non-string `path`");
    // A path the read rules refuse gets a second try as a session artifact under session_dir
    // before the call is refused.
    auto resolved = resolve_read_path(root, *path, added_dirs, reads_anywhere);
    if (!resolved) resolved = resolve_session_artifact_path(session_dir, *path);
    if (!resolved) return tool_error(read_path_error("read_file", *path, root, added_dirs, reads_anywhere));
    std::error_code ec;
    // symlink_status looks at the resolved entry itself, and only a directory there gets the
    // list_dir / glob_search hint.
    if (stdfs::symlink_status(*resolved, ec).type() == stdfs::file_type::directory)
        return tool_error("read_file: \"" + *path +
                          "\" is a directory, not a file. Use list_dir to list its entries, or glob_search / grep "
                          "to search inside it.");
    const std::string media = mime_type_for_path(*resolved);
    // Sent as media only when the extension maps to a type, the entry is a regular file and its
    // first bytes agree. Anything else falls through to the line reader.
    if (!media.empty() && stdfs::is_regular_file(*resolved, ec) && looks_like_media(*resolved, media)) {
        ToolResult r = read_file_multimodal(*resolved, *path, media);
        // Only a successful media read is recorded, and it counts as a read of the whole file.
        if (!r.is_error) record_read_state(read_state, *resolved, false);
        return r;
    }
    vesko::tool::ReadLinesRequest request;
    request.path = vesko::path_utf8(*resolved);
    // Defaults are offset 0 and limit -1. A value of the wrong type throws through opt.
    request.line_offset = opt<std::int32_t>(input, "lineOffset", 0);
    request.line_limit = opt<std::int32_t>(input, "lineLimit", -1);
    auto lines = vesko::tool::read_lines(request);
    if (!lines.ok)
        return tool_error("read_file: vesko::tool::read_lines failed (" +
                          std::to_string(static_cast<int>(lines.error)) + ")");
    // The last argument is true exactly when a line window was asked for, such as lineOffset 10 or
    // lineLimit 50. read_state can then tell a partial read from a full one.
    record_read_state(read_state, *resolved, request.line_offset != 0 || request.line_limit != -1);
    // The reply is a header and then the lines joined by newlines, none after the last. a.txt with
    // lines x and y gives "=== a.txt (2 total lines) ===\nx\ny".
    std::string text = "=== " + *path + " (" + std::to_string(lines.total_lines) + " total lines) ===\n";
    for (std::size_t i = 0; i < lines.lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines.lines[i];
    }
    return tool_ok(text);
}

ToolResult handle_list_dir(const nlohmann::json& input, const stdfs::path& root, const Dirs& added_dirs,
                           bool reads_anywhere) {
    const std::string* path = text_key(input, "path");
    if (!path) return tool_error("list_dir: missing or non-string `path`");
    auto resolved = resolve_read_path(root, *path, added_dirs, reads_anywhere);
    if (!resolved) return tool_error(read_path_error("list_dir", *path, root, added_dirs, reads_anywhere));
    std::error_code ec;
    // A symbolic link at the resolved path is refused with the readdir failure message rather than
    // listed.
    if (stdfs::is_symlink(*resolved, ec))
        return tool_error("list_dir: vesko::fs::readdir failed for \"" + *path + "\"");
    auto entries = vesko::fs::readdir(vesko::path_utf8(*resolved));
    if (!entries) return tool_error("list_dir: vesko::fs::readdir failed for \"" + *path + "\"");
    // An empty directory gets a note instead of an empty reply.
    if (entries->empty()) return tool_ok("(empty directory: " + *path + ")");
    // Directories come first, then names in byte order. Entries b.txt, src (a directory) and a.txt
    // list as src/, a.txt, b.txt.
    std::stable_sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) {
        const bool ad = a.kind == vesko::fs::Kind::directory;
        const bool bd = b.kind == vesko::fs::Kind::directory;
        if (ad != bd) return ad;
        return a.name < b.name;
    });
    std::string text;
    for (const auto& e : *entries) {
        if (!text.empty()) text += '\n';
        text += e.name;
        if (e.kind == vesko::fs::Kind::directory) text += '/';
    }
    return tool_ok(text);
}

ToolResult handle_write_file(const nlohmann::json& input, const stdfs::path& root, const Dirs& added_dirs,
                             ReadStateMap& read_state) {
    const std::string* path = write_path_key(input);
    if (!path) return tool_error("write_file: missing or non-string `path` (also accepts `file_path`)");
    const std::string* content = text_key(input, "content");
    if (!content) return tool_error("write_file: missing or non-string `content`");
    // Whether the key is present matters apart from its value: salvage decides the mode only when
    // append was not given.
    const bool append_key = input.contains("append");
    bool append = opt<bool>(input, "append", false);
    const bool salvage = opt<bool>(input, "__vesko_write_salvage__", false);
    auto resolved = resolve_tool_path(root, *path, added_dirs);
    if (!resolved) return tool_error(outside_dirs_error("write_file", *path, root, added_dirs));

    std::error_code ec;
    // A folder is never a file to write, whatever was read before.
    if (stdfs::is_directory(stdfs::symlink_status(*resolved, ec)))
        return tool_error("write_file: \"" + *path + "\" is a directory, not a file.");
    // A path ending in a separator names a folder: refused before any folder
    // is made for it, so the failed call leaves nothing behind.
    if (resolved->filename().empty())
        return tool_error("write_file: \"" + *path + "\" ends with a separator, so it names a directory, not a file.");
    // A salvage write appends to a file that already has bytes and writes anew otherwise. A
    // 10-byte file is appended to, and a missing or empty one is written whole.
    if (salvage && !append_key) {
        auto st = vesko::fs::stat(vesko::path_utf8(*resolved));
        append = st && st->size > 0;
    }
    auto refusal = check_read_state(read_state, *resolved);
    // The read-before-write rule binds only a full write. An append may go to an unread file, but
    // then leaves read_state as it was.
    if (!append && refusal) return *refusal;

    if (resolved->has_parent_path()) {
        // An error counts only if the parent still is not a directory afterwards, so a parent that
        // appeared meanwhile does not fail the call.
        stdfs::create_directories(resolved->parent_path(), ec);
        if (ec && !stdfs::is_directory(resolved->parent_path()))
            return tool_error("write_file: could not create parent directory for \"" + *path + "\": " + ec.message());
    }
    if (append) {
        // Appending opens the path itself, links followed. Resolution already
        // followed every link that leads somewhere, so a link still standing
        // here leads nowhere: opening it would create its target, wherever
        // that is, outside the project included. And a pipe or device would
        // block the open or take the bytes; only a regular file is appended to.
        const stdfs::file_status own = stdfs::symlink_status(*resolved, ec);
        if (stdfs::is_symlink(own))
            return tool_error("write_file: \"" + *path +
                              "\" is a symbolic link to a file that does not exist; nothing was written. Write to "
                              "the link's target by its own path instead.");
        if (stdfs::exists(own) && !stdfs::is_regular_file(own))
            return tool_error("write_file: \"" + *path + "\" is not a regular file; nothing was written.");
        std::ofstream out(*resolved, std::ios::binary | std::ios::app);
        if (!out) return tool_error("write_file: could not open for append: \"" + *path + "\"");
        out.write(content->data(), static_cast<std::streamsize>(content->size()));
        // close() flushes, so a failed write shows in the stream state checked next.
        out.close();
        if (!out) return tool_error("write_file: append write failed for \"" + *path + "\"");
        // A file that a full write would have refused is not marked as read by an append.
        if (!refusal) record_read_state(read_state, *resolved, false);
        std::string text = "appended " + std::to_string(content->size()) + " bytes to " + *path;
        // The new size is added only when stat succeeds.
        if (auto st = vesko::fs::stat(vesko::path_utf8(*resolved))) text += " (now " + std::to_string(st->size) + " bytes)";
        return tool_ok(text);
    }
    // Read before writing, both for the U+FFFD check and as the left side of the diff in the
    // reply. A missing file gives empty text.
    const std::string before = content_of(*resolved);
    // A file that is not UTF-8 (Latin-1, UTF-16, binary) reached the model with
    // each such byte shown as U+FFFD. New content holding more U+FFFD than the
    // file itself was copied from that view, and writing it would put U+FFFD
    // in place of the file's own bytes for good.
    if (!vesko::text::is_valid_utf8(before) && count_of(*content, kReplacementChar) > count_of(before, kReplacementChar))
        return tool_error("write_file: \"" + *path +
                          "\" is not UTF-8 text, and the new content holds U+FFFD where the read showed bytes it "
                          "could not decode; writing it would replace those bytes for good, so the file was left "
                          "unchanged. Change it with edit_file, which keeps every byte it does not replace.");
    // Checked before the atomic write, so a read-only file gets its own message instead of a
    // generic write failure.
    if (!vesko::fs::check_writable(vesko::path_utf8(*resolved)))
        return tool_error("write_file: \"" + *path + "\" is read-only for this user; it was left unchanged.");
    if (!vesko::fs::write_atomic(vesko::path_utf8(*resolved), *content))
        return tool_error("write_file: vesko::fs::write_atomic failed for \"" + *path + "\"");
    // After a full write the whole file is known, so the read is recorded as complete.
    record_read_state(read_state, *resolved, false);
    return tool_ok(
        append_edit_diff("wrote " + std::to_string(content->size()) + " bytes to " + *path, before, *content));
}

ToolResult handle_edit_file(const nlohmann::json& input, const stdfs::path& root, const Dirs& added_dirs,
                            ReadStateMap& read_state) {
    const std::string* path = write_path_key(input);
    if (!path) return tool_error("edit_file: missing or non-string `path` (also accepts `file_path`)");
    if (!input.contains("edits") || !input["edits"].is_array() || input["edits"].empty())
        return tool_error("edit_file: `edits` must be a non-empty array");
    auto resolved = resolve_tool_path(root, *path, added_dirs);
    if (!resolved) return tool_error(outside_dirs_error("edit_file", *path, root, added_dirs));
    // Unlike write_file there is no append exemption: an edit always needs a recorded read.
    if (auto refusal = check_read_state(read_state, *resolved)) return *refusal;

    vesko::tool::EditRequest request;
    request.path = vesko::path_utf8(*resolved);
    const auto& edits = input["edits"];
    // Every edit is checked before any is applied, so one bad entry refuses the whole call and
    // names its index.
    for (std::size_t i = 0; i < edits.size(); ++i) {
        const std::string* find = text_key(edits[i], "find");
        if (!find) return tool_error("edit_file: edits[" + std::to_string(i) + "].find must be a string");
        const std::string* replace = text_key(edits[i], "replace");
        if (!replace) return tool_error("edit_file: edits[" + std::to_string(i) + "].replace must be a string");
        // replaceAll defaults to false, and a non-boolean value there throws from value().
        request.edits.push_back({*find, *replace, edits[i].value("replaceAll", false)});
    }
    // The content before and the content read back after edit_apply form the diff appended to the
    // reply.
    const std::string before = content_of(*resolved);
    auto outcome = vesko::tool::edit_apply(request);
    // A permission error gets its own message. Other errors show only their numeric code.
    if (!outcome && outcome.error() == vesko::tool::EditError::permission_denied)
        return tool_error("edit_file: \"" + *path + "\" cannot be read or is read-only for this user; it was left unchanged.");
    if (!outcome)
        return tool_error("edit_file: vesko::tool::edit_apply failed (rc=" +
                          std::to_string(static_cast<int>(outcome.error())) + ")");
    // A failed_index of 0 or above names the edit that failed, with the library's reason.
    if (outcome->failed_index >= 0)
        return tool_error("edit_file: edit #" + std::to_string(outcome->failed_index) + " failed \xE2\x80\x94 " +
                          outcome->error);
    record_read_state(read_state, *resolved, false);
    return tool_ok(append_edit_diff("applied " + std::to_string(outcome->applied) + " change(s) to " + *path, before,
                                    content_of(*resolved)));
}

ToolResult handle_notebook_edit(const nlohmann::json& input, const stdfs::path& root) {
    const std::string* path = text_key(input, "notebook_path");
    if (!path) return tool_error("NotebookEdit: missing or non-string `notebook_path`");
    // The added directories are passed empty, so a notebook resolves only under the project root.
    auto resolved = resolve_tool_path(root, *path, {});
    if (!resolved) return tool_error("NotebookEdit: path escapes rootDir or is absolute: " + *path);
    return vesko::tool::edit_notebook(input, vesko::path_utf8(*resolved), *path);
}

ToolResult handle_glob_search(const nlohmann::json& input, const stdfs::path& root, const Dirs& added_dirs,
                              bool reads_anywhere) {
    // The object check comes first, so the [] lookups below only run on an object with a non-empty
    // patterns array.
    if (!input.is_object() || !input.contains("patterns") || !input["patterns"].is_array() ||
        input["patterns"].empty())
        return tool_error("glob_search: `patterns` must be a non-empty array");
    vesko::tool::GlobSearchOptions options;
    options.root = vesko::path_utf8(root);
    // A `path` moves the search root, and without one the project root is used.
    if (const std::string* path = text_key(input, "path")) {
        auto resolved = resolve_read_path(root, *path, added_dirs, reads_anywhere);
        if (!resolved) return tool_error(read_path_error("glob_search", *path, root, added_dirs, reads_anywhere));
        options.root = vesko::path_utf8(*resolved);
    }
    options.max_results = opt<std::int32_t>(input, "maxResults", 200);
    for (const auto& p : input["patterns"]) {
        // Unlike excludePatterns, a pattern that is not a string refuses the whole call.
        if (!p.is_string()) return tool_error("glob_search: pattern must be string");
        options.patterns.push_back(p.get<std::string>());
    }
    options.exclude_patterns = string_elements(input, "excludePatterns");
    // Both lists are checked before any search starts.
    if (auto e = first_pattern_error(options.patterns, "glob_search")) return tool_error(*e);
    if (auto e = first_pattern_error(options.exclude_patterns, "glob_search")) return tool_error(*e);
    options.skip_hidden = true;
    auto found = vesko::tool::glob_search(options);
    if (!found)
        return tool_error("glob_search: vesko::tool::glob_search failed (rc=" + std::to_string(found.error()) + ")");
    if (found->empty()) {
        std::string joined;
        // Patterns *.md and *.txt with no hits give "(no matches for: *.md, *.txt)".
        for (const auto& p : options.patterns) joined += (joined.empty() ? "" : ", ") + p;
        return tool_ok("(no matches for: " + joined + ")");
    }
    // Newest modification time first. stable_sort keeps glob_search's order among equal times.
    std::stable_sort(found->begin(), found->end(), [](const auto& a, const auto& b) { return a.mtime > b.mtime; });
    std::string text;
    for (const auto& m : *found) {
        if (!text.empty()) text += '\n';
        text += m.path;
        if (m.is_dir) text += '/';
    }
    return tool_ok(text);
}

ToolResult handle_grep(const nlohmann::json& input, const stdfs::path& root, const Dirs& added_dirs,
                       bool reads_anywhere) {
    const std::string* pattern = text_key(input, "pattern");
    if (!pattern || pattern->empty()) return tool_error("grep: missing or empty `pattern`");
    vesko::tool::GrepOptions options;
    options.root = vesko::path_utf8(root);
    std::string one_file;  // a `path` naming a file: its matches are shown under that text
    if (const std::string* path = text_key(input, "path")) {
        auto resolved = resolve_read_path(root, *path, added_dirs, reads_anywhere);
        if (!resolved) return tool_error(read_path_error("grep", *path, root, added_dirs, reads_anywhere));
        options.root = vesko::path_utf8(*resolved);
        std::error_code ec;
        // Only a regular file sets one_file; a directory keeps each match's own path.
        if (stdfs::is_regular_file(*resolved, ec)) one_file = *path;
    }
    options.pattern = *pattern;
    options.is_regex = opt<bool>(input, "isRegex", false);
    options.ignore_case = opt<bool>(input, "ignoreCase", false);
    options.files_only = opt<bool>(input, "filesOnly", false);
    options.max_results = opt<std::int32_t>(input, "maxResults", 200);
    // Defaults are 200 results, 5242880 bytes (5 MiB) per file and 500 characters per line.
    options.max_file_bytes = opt<std::int64_t>(input, "maxFileBytes", 5242880);
    options.max_chars_per_line = opt<std::int32_t>(input, "maxCharsPerLine", 500);
    options.include_patterns = string_elements(input, "includePatterns");
    options.exclude_patterns = string_elements(input, "excludePatterns");
    if (auto e = first_pattern_error(options.include_patterns, "grep")) return tool_error(*e);
    if (auto e = first_pattern_error(options.exclude_patterns, "grep")) return tool_error(*e);
    options.skip_hidden = true;
    // A linked entry is followed only if its path passes the same read rules as the tool's own
    // path argument.
    options.link_allowed = [&](const std::string& path) {
        return resolve_read_path(root, path, added_dirs, reads_anywhere).has_value();
    };
    auto result = vesko::tool::grep(options);
    if (!result) return tool_error("grep: vesko::tool::grep failed (rc=" + std::to_string(result.error()) + ")");
    if (result->matches.empty())
        return tool_ok("(no matches for \"" + *pattern + "\" in " + std::to_string(result->files_scanned) + " files)");
    std::string text;
    for (const auto& m : result->matches) {
        if (!text.empty()) text += '\n';
        text += one_file.empty() ? m.path : one_file;
        if (!options.files_only) text += ":" + std::to_string(m.line) + ":" + m.text;
    }
    // The note names the cap, not the number of matches found.
    if (result->truncated) text += "\n\xE2\x80\xA6 (truncated at " + std::to_string(options.max_results) + " matches)";
    return tool_ok(text);
}

ToolResult handle_find_files(const nlohmann::json& input, const stdfs::path& root,
                             std::shared_ptr<vesko::fileindex::Index>& file_index, stdfs::path& file_index_root,
                             const Dirs& added_dirs, bool reads_anywhere) {
    // An absent query is the empty string, passed to the index search as is.
    const std::string query = opt<std::string>(input, "query", "");
    vesko::fileindex::SearchOptions options;
    options.include_dirs = opt<bool>(input, "includeDirs", false);
    options.ext = opt<std::string>(input, "ext", "");
    options.max_results = opt<std::int32_t>(input, "maxResults", 100);
    options.names_only = opt<bool>(input, "namesOnly", false);
    // A glob error counts only when the query holds *, ? or [. A plain name is never refused here.
    if (auto e = vesko::tool::glob_pattern_error(query); e && query.find_first_of("*?[") != std::string::npos)
        return tool_error("find_files: " + *e);
    stdfs::path search_root = root;
    if (const std::string* path = text_key(input, "path"); path && !path->empty()) {
        auto resolved = resolve_read_path(root, *path, added_dirs, reads_anywhere);
        if (!resolved) return tool_error(read_path_error("find_files", *path, root, added_dirs, reads_anywhere));
        search_root = *resolved;
    }
    std::error_code ec;
    // The cache is keyed by the canonical form, so two spellings of one directory share an index.
    stdfs::path canonical = stdfs::weakly_canonical(search_root, ec);
    const bool refresh = opt<bool>(input, "refresh", false);
    // The index is rebuilt when there is none, when refresh is asked, or when a canonical root was
    // found and differs from the cached one.
    if (!file_index || refresh || (!ec && canonical != file_index_root)) {
        file_index = std::make_shared<vesko::fileindex::Index>();
        file_index->build(vesko::path_utf8(search_root), 300000);
        // When canonicalization failed, the raw root is stored in its place.
        file_index_root = ec ? search_root : canonical;
    }
    auto hits = file_index->search(query, options);
    if (hits.empty()) return tool_ok("(no files matching \"" + query + "\")");
    std::string text;
    // Each hit ends in a newline, and directories get a trailing slash.
    for (const auto& h : hits) text += h.path + (h.is_dir ? "/" : "") + "\n";
    return tool_ok(text);
}

ToolResult handle_web_fetch(const nlohmann::json& input, vesko::runtime::CancellationToken* cancel_token) {
    const std::string* url = text_key(input, "url");
    if (!url) return tool_error("web_fetch: missing or non-string `url`");
    // The scheme prefix is compared as written, so an upper-case scheme is refused.
    if (url->rfind("http://", 0) != 0 && url->rfind("https://", 0) != 0)
        return tool_error("web_fetch: url must start with http:// or https://");
    // A text the URL parser refuses (a space, a bad port, two "@") has no
    // destination at all: say so, rather than call it a blocked one, so that
    // the model mends the URL instead of giving up on the site.
    if (!vesko::perm::url_host(*url))
        return tool_error("web_fetch: not a valid URL; percent-encode spaces and other special characters");
    if (is_blocked_destination(*url)) return tool_error("web_fetch: blocked private/link-local/metadata destination");
    const bool as_text = opt<bool>(input, "asText", true);
    // The HTTP client reads a cap or a time-out of 0 as none: a value below 1
    // would let one fetch of an endless page grow without bound.
    const std::int64_t max_bytes = opt<std::int64_t>(input, "maxBytes", 2097152);
    const std::int64_t timeout_ms = opt<std::int64_t>(input, "timeoutMs", 30000);
    if (max_bytes < 1) return tool_error("web_fetch: maxBytes must be at least 1");
    if (timeout_ms < 1) return tool_error("web_fetch: timeoutMs must be at least 1");
    vesko::http::Request request;
    request.method = "GET";
    request.url = *url;
    request.headers = {{"user-agent", user_agent_string("webfetch")},
                       {"accept", "text/html,text/plain,application/json,*/*"}};
    request.connect_timeout_ms = 15000;
    // A timeout above the uint32 range is clamped to its maximum rather than wrapped.
    request.timeout_ms = static_cast<std::uint32_t>(std::min<std::int64_t>(timeout_ms, UINT32_MAX));
    request.max_response_bytes = static_cast<std::uint64_t>(max_bytes);
    // No redirect is followed, and a 3xx reply is refused below. A Location target then needs its
    // own fetch, which goes through every check above.
    request.max_redirects = 0;
    // The client is also told to refuse private and loopback addresses, besides the check of the
    // URL text above.
    request.block_private_addresses = true;
    request.allow_loopback = false;
    // Ctrl-C ends a fetch that is still waiting for a slow server.
    request.cancel = std::make_shared<std::atomic<bool>>(false);
    auto response = [&] {
        // The watch is scoped to this lambda, so it covers exactly the request and is gone before
        // the reply is handled.
        const CancelFlagWatch watch(cancel_token, request.cancel);
        return vesko::http::request(request);
    }();
    if (!response)
        return tool_error("web_fetch: request failed \xE2\x80\x94 " + std::string(vesko::http::error_name(response.error())));
    const int status = response->status;
    if (status >= 300 && status <= 399)
        return tool_error("web_fetch: redirect refused (fetch Location explicitly so the destination is revalidated)");
    if (status < 200 || status > 299) return tool_error("web_fetch: HTTP " + std::to_string(status) + " for " + *url);
    bool html = false;
    // Header names and values are compared lower-cased, and only the first content-type header is
    // looked at.
    for (const auto& [name, value] : response->headers) {
        std::string lowered_name = name;
        for (char& c : lowered_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lowered_name != "content-type") continue;
        std::string v = value;
        for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        html = v.find("text/html") != std::string::npos || v.find("application/xhtml") != std::string::npos;
        break;
    }
    // Only an HTML reply with asText true is converted; other bodies are returned as received.
    const bool convert = as_text && html;
    std::string body = convert ? vesko::tool::html_to_text(response->body) : std::move(response->body);
    // The size is that of the body sent back, after conversion, as in "GET <url>  [HTTP 200,
    // html→text, 512 bytes]".
    return tool_ok("GET " + response->effective_url + "  [HTTP " + std::to_string(status) +
                   (convert ? ", html\xE2\x86\x92text" : "") + ", " + std::to_string(body.size()) + " bytes]\n" + body);
}

void register_builtin_tools(ToolHandlerTable& table) {
    register_skill_tools(table);
    table.add("read_file", [](ToolDispatcher& d, const ToolCall& c) {
        return handle_read_file(c.input, d.root, d.added_dirs, d.read_anywhere, d.read_state, d.session_dir);
    });
    table.add("list_dir", [](ToolDispatcher& d, const ToolCall& c) {
        return handle_list_dir(c.input, d.root, d.added_dirs, d.read_anywhere);
    });
    // write_file, edit_file, NotebookEdit and document_to_pdf go through with_accepted_write and
    // share its guard handling.
    table.add("write_file", with_accepted_write("write_file", [](ToolDispatcher& d, const ToolCall& c) {
                  return handle_write_file(c.input, d.root, d.added_dirs, d.read_state);
              }));
    table.add("edit_file", with_accepted_write("edit_file", [](ToolDispatcher& d, const ToolCall& c) {
                  return handle_edit_file(c.input, d.root, d.added_dirs, d.read_state);
              }));
    table.add("NotebookEdit", with_accepted_write("NotebookEdit", [](ToolDispatcher& d, const ToolCall& c) {
                  return handle_notebook_edit(c.input, d.root);
              }));
    table.add("glob_search", [](ToolDispatcher& d, const ToolCall& c) {
        return handle_glob_search(c.input, d.root, d.added_dirs, d.read_anywhere);
    });
    table.add("grep", [](ToolDispatcher& d, const ToolCall& c) {
        return handle_grep(c.input, d.root, d.added_dirs, d.read_anywhere);
    });
    table.add("find_files", [](ToolDispatcher& d, const ToolCall& c) {
        // d.file_index is cast to the index type for the call, and the pointer, possibly rebuilt,
        // is stored back so the cache follows.
        auto index = std::static_pointer_cast<vesko::fileindex::Index>(d.file_index);
        auto result = handle_find_files(c.input, d.root, index, d.file_index_dir, d.added_dirs, d.read_anywhere);
        d.file_index = index;
        return result;
    });
    table.add("web_fetch",
              [](ToolDispatcher& d, const ToolCall& c) { return handle_web_fetch(c.input, d.cancel_token.get()); });
    table.add("bash", [](ToolDispatcher& d, const ToolCall& c) {
        // Only a JSON true for run_in_background takes the background path. Absent, false or any
        // other value runs in the foreground.
        if (c.input.is_object() && c.input.value("run_in_background", nlohmann::json()) == true)
            return handle_bash_background(d, c);
        return handle_bash(d, c);
    });
    // Reading a background shell's output and ending one are check points
    // of the configuration guard (after the call: a shell that has ended
    // is checked one last time).
    table.add("BashOutput", [](ToolDispatcher& d, const ToolCall& c) {
        ToolResult result = vesko::tool::background_shell_output(d.background_shells, c.input);
        check_background_commands(d, "BashOutput", result);
        return result;
    });
    table.add("KillShell", [](ToolDispatcher& d, const ToolCall& c) {
        ToolResult result = vesko::tool::kill_background_shell(d.background_shells, c.input);
        check_background_commands(d, "KillShell", result);
        return result;
    });
    table.add("TodoWrite", [](ToolDispatcher& d, const ToolCall& c) { return handle_todo_write(c.input, d.todos_json); });
    table.add("TaskCreate",
              [](ToolDispatcher& d, const ToolCall& c) { return handle_task_create(c.input, d.tasks_json); });
    table.add("TaskGet", [](ToolDispatcher& d, const ToolCall& c) { return handle_task_get(c.input, d.tasks_json); });
    table.add("TaskList", [](ToolDispatcher& d, const ToolCall&) { return handle_task_list(d.tasks_json); });
    table.add("TaskUpdate",
              [](ToolDispatcher& d, const ToolCall& c) { return handle_task_update(c.input, d.tasks_json); });
    table.add("document_generate", [](ToolDispatcher& d, const ToolCall& c) {
        DocumentCanvasDisplay display;
        if (d.show_canvas_ref) {
            // The display takes the title first, while the dispatcher's callbacks take the
            // markdown first, so the arguments are reordered. show_canvas_ref wins, show_canvas
            // drops the ref, and with neither the display stays empty.
            display = [&d](const std::string& title, const std::string& markdown, const std::string& ref) {
                d.show_canvas_ref(markdown, title, ref);
            };
        } else if (d.show_canvas) {
            display = [&d](const std::string& title, const std::string& markdown, const std::string&) {
                d.show_canvas(markdown, title);
            };
        }
        return handle_document_generate(c.input, d.root, d.state_root(), d.added_dirs, display, d.read_state);
    });
    table.add("render_canvas", [](ToolDispatcher& d, const ToolCall& c) { return handle_render_canvas(d, c.input_text); });
    table.add("document_to_pdf", with_accepted_write("document_to_pdf", [](ToolDispatcher& d, const ToolCall& c) {
                  return handle_document_to_pdf(c.input, d.root, d.added_dirs, d.read_anywhere, d.read_state);
              }));
    register_session_tools(table);
}

}  // namespace vesko_agent
