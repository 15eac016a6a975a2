// The REPL's session commands: "/save", "/load", "/resume", "/branch",
// "/rename" and "/rewind" move the REPL's conversation between memory, saved
// sessions and checkpoints. Each takes the argument (the rest of the line,
// trimmed) and writes its messages, each beginning "[vesko] ", to `err`.
//
// The REPL owns the state; the commands read and change it through the
// pointers of ReplSessionState. "/branch" never writes over a session that
// exists: it refuses the name.
#pragma once

#include <iosfwd>
#include <string>

#include "sessions/checkpoints.hpp"

namespace vesko::sessions {

struct ReplSessionState {
    std::string root;                      // the project root: selects the session store
    std::string* conversation = nullptr;   // JSON array text; empty means no message yet
    std::string* session_path = nullptr;   // the file every prompt saves to; empty: none
    Checkpoints* checkpoints = nullptr;
    bool piped = false;                    // standard input is not a terminal
};

void repl_save(ReplSessionState& state, const std::string& arg, std::ostream& err);
void repl_load(ReplSessionState& state, const std::string& arg, std::ostream& err);
void repl_resume(ReplSessionState& state, const std::string& arg, std::ostream& err);
void repl_branch(ReplSessionState& state, const std::string& arg, std::ostream& err);
void repl_rename(ReplSessionState& state, const std::string& arg, std::ostream& err);
void repl_rewind(ReplSessionState& state, const std::string& arg, std::ostream& err);

// Runs the command named by `word` ("/save", ...); false when `word` is none
// of them.
bool run_repl_session_command(ReplSessionState& state, const std::string& word, const std::string& arg,
                              std::ostream& err);

// The branch name made from an argument: blanks, "/" and "\" become "-", a
// final ".json" goes.
std::string branch_name(std::string arg);

}  // namespace vesko::sessions
