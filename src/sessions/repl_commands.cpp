/*
 * Carries out the REPL's session commands on the state the REPL owns through the pointers of
 * ReplSessionState: each command reads or replaces the conversation text and the current session
 * path, and writes its report to `err`. Writes go through save_history and reads through
 * load_session, so the store's record of what this process last saw of each file stays current.
 * "/resume" and "/rewind" replace the conversation, and the two switches of "/resume" drop the
 * checkpoints, while "/branch" keeps them because the same conversation goes on in a new file.
 * run_repl_session_command picks the command by its word.
 */
#include "sessions/repl_commands.hpp"

#include <charconv>
#include <filesystem>
#include <ostream>
#include <system_error>

#include "base/path_text.hpp"
#include "base/text.hpp"

#include "sessions/listing.hpp"
#include "sessions/store.hpp"
#include "sessions/workspace.hpp"

namespace vesko::sessions {
namespace fs = std::filesystem;

namespace {

// A conversation with no message yet is stored as "[]", so the session file always holds a message
// array.
std::string conversation_or_empty_array(const std::string& conversation) {
    return conversation.empty() ? std::string("[]") : conversation;
}

StoreResult save_conversation(const std::string& path, const std::string& conversation) {
    return save_history(path, conversation_or_empty_array(conversation));
}

// symlink_status does not follow links, so a dangling link still counts as an existing entry; a
// status error yields an unknown status, which counts as absent.
bool exists_entry(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// After a switch the checkpoints belong to the conversation left behind: a
// rewind to one of them would write that conversation over the session now
// open. They are dropped, so "/rewind" only reaches this conversation's own.
void forget_checkpoints(ReplSessionState& s) {
    if (s.checkpoints != nullptr) s.checkpoints->clear();
}

}  // namespace

// Example: "my notes/v2.json" becomes "my-notes-v2.json" and then "my-notes-v2". Only one final
// ".json" is removed, so "a.json.json" gives "a.json", and ".json" alone gives "", which
// repl_branch refuses.
std::string branch_name(std::string arg) {
    for (char& c : arg) {
        if (c == ' ' || c == '\t' || c == '/' || c == '\\') c = '-';
    }
    if (arg.size() >= 5 && arg.compare(arg.size() - 5, 5, ".json") == 0) arg.resize(arg.size() - 5);
    return arg;
}

// An explicit argument wins over the current session path; the reported size is that of the text
// handed to save_history.
void repl_save(ReplSessionState& s, const std::string& arg, std::ostream& err) {
    const std::string target = arg.empty() ? *s.session_path : arg;
    if (target.empty()) {
        err << "[vesko] /save requires a path (or launch with --session <path>)\n";
        return;
    }
    const std::string text = conversation_or_empty_array(*s.conversation);
    if (const auto r = save_history(target, text); !r.ok) {
        err << "[vesko] save failed: " << r.error << "\n";
        return;
    }
    err << "[vesko] saved " << text.size() << "B to " << target << "\n";
}

// Loads into the conversation only; the current session path stays the same, so later prompts
// still save to the old file.
void repl_load(ReplSessionState& s, const std::string& arg, std::ostream& err) {
    const std::string source = arg.empty() ? *s.session_path : arg;
    if (source.empty()) {
        err << "[vesko] /load requires a path (or launch with --session <path>)\n";
        return;
    }
    std::string history;
    if (const auto r = load_session(source, history); !r.ok) {
        err << "[vesko] load failed: " << r.error << "\n";
        return;
    }
    // A missing file reads as an empty session without error, so this check keeps a mistyped path
    // from wiping the conversation.
    if (history.empty()) {
        err << "[vesko] load: file missing or empty \u2014 history unchanged\n";
        return;
    }
    *s.conversation = history;
    err << "[vesko] loaded " << history.size() << "B from " << source << "\n";
}

// Without an argument the command only lists and changes nothing; with one it saves the current
// conversation and then switches.
void repl_resume(ReplSessionState& s, const std::string& arg, std::ostream& err) {
    if (arg.empty()) {
        const auto all = list_sessions(s.root);
        if (all.empty()) {
            err << "[vesko] no sessions under " << sessions_dir(s.root) << "\n";
            return;
        }
        err << "[vesko] sessions (newest first):\n";
        for (const auto& entry : all) {
            err << "  " << entry.name;
            // Each entry is previewed on its own: one unreadable file shows "[unparseable]" and
            // the listing goes on.
            const auto p = preview_session(entry.path);
            if (p.ok) {
                err << "  [" << p.user_turns << " turn" << (p.user_turns == 1 ? "" : "s") << "] "
                    << (p.first_prompt.empty() ? std::string("(empty)") : p.first_prompt);
            } else {
                err << "  [unparseable]";
            }
            if (entry.path == *s.session_path) err << "   \u2190 current";
            err << "\n";
        }
        err << "[vesko] /resume <name-or-prefix>  to switch,  /resume new  to start fresh\n";
        return;
    }
    // The current turns are saved before the switch replaces them; a failed save only warns, and
    // the switch still happens.
    if (!s.session_path->empty() && !s.conversation->empty()) {
        if (const auto r = save_conversation(*s.session_path, *s.conversation); !r.ok) {
            err << "[vesko] /resume: warning \u2014 checkpoint of current session failed: " << r.error << "\n";
        }
    }
    // "new" is tested before resolving, so it always starts a fresh session and never matches a
    // session named or prefixed "new".
    if (arg == "new") {
        *s.session_path = new_session_path(s.root);
        s.conversation->clear();
        forget_checkpoints(s);
        err << "[vesko] /resume new \u2192 " << *s.session_path << " (empty history)\n";
        return;
    }
    const auto found = resolve_session(s.root, arg);
    if (!found) {
        err << "[vesko] /resume: no session matches '" << arg << "' under " << sessions_dir(s.root) << "\n";
        return;
    }
    std::string history;
    if (const auto r = load_session(*found, history); !r.ok) {
        err << "[vesko] /resume: load failed: " << r.error << "\n";
        return;
    }
    *s.conversation = history;
    *s.session_path = *found;
    forget_checkpoints(s);
    err << "[vesko] /resume \u2192 " << *found << " (" << history.size() << "B history)\n";
}

// With a name, the name is cleaned, checked and refused when any of the three forms already
// exists; without one, a fresh path is drawn until it is unused. The conversation is then written
// to the target, and only after a good write does the REPL switch to it. The checkpoints are kept.
void repl_branch(ReplSessionState& s, const std::string& arg, std::ostream& err) {
    std::string target;
    if (!arg.empty()) {
        const std::string name = branch_name(arg);
        // "." and ".." would name the sessions folder or its parent rather than a new session.
        if (name.empty() || name == "." || name == "..") {
            err << "[vesko] /branch failed: the branch needs a name\n";
            return;
        }
        if (const auto reserved = reserved_name_error(name); !reserved.empty()) {
            err << "[vesko] /branch failed: " << reserved << "\n";
            return;
        }
        const auto layout = workspace_layout(s.root, name);
        // A branch is a new session: the name of an existing one (a workspace
        // or an older single-file session) is refused, never written over.
        const fs::path sessions = vesko::utf8_path(layout.sessions_dir);
        if (exists_entry(vesko::utf8_path(layout.session_json)) ||
            exists_entry(sessions / vesko::utf8_path(name + ".json")) ||
            exists_entry(sessions / vesko::utf8_path(name + ".jsonl"))) {
            err << "[vesko] /branch failed: session '" << name << "' already exists; choose another name\n";
            return;
        }
        target = layout.session_json;
    } else {
        // new_session_path is called again until no entry occupies the path, so an unnamed branch
        // never lands on an existing file.
        do {
            target = new_session_path(s.root);
        } while (exists_entry(vesko::utf8_path(target)));
    }
    if (const auto r = save_conversation(target, *s.conversation); !r.ok) {
        err << "[vesko] /branch failed: " << r.error << "\n";
        return;
    }
    // Only a target of the workspace form yields a layout, and that workspace is materialized
    // after the session file is written.
    if (const auto layout = layout_for_session_file(s.root, target)) materialize_workspace(*layout);
    *s.session_path = target;
    err << "[vesko] branched \u2192 " << target << " (now writing here; conversation continues)\n";
}

// The conversation is saved first, so the file that rename_session moves holds the latest turns;
// the REPL follows the new path it reports.
void repl_rename(ReplSessionState& s, const std::string& arg, std::ostream& err) {
    if (s.session_path->empty()) {
        err << "[vesko] /rename: no active session\n";
        return;
    }
    if (arg.empty()) {
        err << "[vesko] /rename <new-name>\n";
        return;
    }
    if (const auto r = save_conversation(*s.session_path, *s.conversation); !r.ok) {
        err << "[vesko] /rename: checkpoint failed: " << r.error << "\n";
        return;
    }
    std::string new_path;
    if (const auto r = rename_session(*s.session_path, arg, new_path); !r.ok) {
        err << "[vesko] /rename failed: " << r.error << "\n";
        return;
    }
    *s.session_path = new_path;
    err << "[vesko] session -> " << new_path << "\n";
}

void repl_rewind(ReplSessionState& s, const std::string& arg, std::ostream& err) {
    Checkpoints& cps = *s.checkpoints;
    if (cps.size() == 0) {
        if (s.piped) err << "\n";
        err << "[vesko] no checkpoints yet \u2014 run a prompt first\n";
        return;
    }
    if (arg.empty()) {
        if (s.piped) err << "\n";
        err << "[vesko] checkpoints (rewind: /rewind <n>):\n";
        for (std::size_t i = 0; i < cps.size(); ++i) {
            std::string preview = cps.at(i).prompt_preview;
            // Previews longer than 60 bytes are cut with utf8_prefix at 57 and get "..." appended,
            // so the cut keeps whole UTF-8 characters.
            if (preview.size() > 60) preview = std::string(vesko::text::utf8_prefix(preview, 57)) + "...";
            err << "  [" << i << "] " << preview << "\n";
        }
        return;
    }
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), n);
    // Only a plain decimal that fits in 64 bits passes: "3x" stops before the end, "-1" holds a
    // non-digit, and a 21-digit number sets ec to out of range.
    const bool digits_only = !arg.empty() && arg.find_first_not_of("0123456789") == std::string::npos;
    if (!digits_only || ec != std::errc() || end != arg.data() + arg.size()) {
        err << "[vesko] /rewind <n>: n must be a checkpoint index (see /rewind)\n";
        return;
    }
    const auto result = cps.rewind(n, true);
    // An empty result means there is no checkpoint with that index.
    if (!result) {
        err << "[vesko] /rewind: no checkpoint " << n << "\n";
        return;
    }
    *s.conversation = result->conversation;
    // A default StoreResult is ok, so when no session path is set no warning is printed.
    StoreResult saved;
    if (!s.session_path->empty()) saved = save_conversation(*s.session_path, *s.conversation);
    err << "[vesko] rewound to checkpoint " << n << " \u2014 restored " << result->restored << " file(s)";
    if (result->deleted > 0) err << ", deleted " << result->deleted;
    if (result->left_unreadable > 0) err << ", left " << result->left_unreadable << " unreadable file(s) as they are";
    err << "; conversation reset to that point\n";
    // The files and this sitting's conversation are rewound either way; the
    // saved session is not, and the next --continue would find the turns.
    if (!saved.ok) err << "[vesko] /rewind: warning \u2014 the session file still holds the later turns: " << saved.error << "\n";
}

// Returns true once a command has run, whatever its outcome; false lets the caller treat the word
// as something else.
bool run_repl_session_command(ReplSessionState& s, const std::string& word, const std::string& arg,
                              std::ostream& err) {
    if (word == "/save") repl_save(s, arg, err);
    else if (word == "/load") repl_load(s, arg, err);
    else if (word == "/resume") repl_resume(s, arg, err);
    else if (word == "/branch") repl_branch(s, arg, err);
    else if (word == "/rename") repl_rename(s, arg, err);
    else if (word == "/rewind") repl_rewind(s, arg, err);
    else return false;
    return true;
}

}  // namespace vesko::sessions
