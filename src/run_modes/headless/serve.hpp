// `vesko --serve <port>`: the headless API in the foreground. Validates the
// serve options, obtains the bearer token (generated and written to an
// owner-only token file named after the bound port, or read from the user's
// --serve-token-file), reads the model credentials from the environment and
// serves until the process is ended from outside. Returns the exit code: 2
// for a bad --serve-allow-origin, 1 when the token or the listener cannot be
// set up.
#pragma once

#include "cli/args.hpp"

namespace vesko::headless {

int run_serve(const vesko::cli::Args& args);

}  // namespace vesko::headless
