// Critic verification of a finished one-shot answer: a reviewer model judges
// it and, when it falls short, the working model revises it with tools, up to
// the --verify count.
//
// A critic that cannot be reached (its session does not open, fails or
// answers nothing) never rejects: the answer is kept, marked unverified, with
// a note on standard error. Only a working critic's rejection fails the run.
#pragma once

#include <string>
#include <vector>

#include "cli/args.hpp"
#include "cli/session_setup.hpp"
#include "query/session.hpp"
#include "retrieval/hit.hpp"
#include "run_modes/one_shot.hpp"

namespace vesko::run_modes {

// Slot 3 of the feature switches.
bool critic_feature_enabled();

// The text deltas of one engine session; `failed` (optional) is set when the
// session did not open, ended with an engine error or was interrupted.
std::string run_query_session_text(const vesko::query::Session::Options& options, bool* failed = nullptr);

// After an accepted answer, its citations are held against `evidence_hits`
// (the prompt's retrieved evidence): an ungrounded one fails the run.
void run_critic_verify(const vesko::cli::Args& args, const std::string& prompt, const RunConnection& connection,
                       vesko::cli::CliSession& session, RunOutcome& outcome,
                       const std::vector<vesko::retrieval::Hit>& evidence_hits);

}  // namespace vesko::run_modes
