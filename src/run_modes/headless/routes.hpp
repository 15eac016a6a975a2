// The two routes of the headless API, behind the guard:
//   GET  /api/health  {"chat": <chat enabled>, "ok": true}
//   POST /api/chat    {"prompt": "..."} -> {"text": "<answer>"}
// A chat request runs one model turn (no tools, no history) on the turn
// engine while its worker waits. Only a turn that ended cleanly answers 200;
// a turn that could not open or ended with an engine error answers 502
// {"error":"engine","reason":...}, so a caller never takes a failure for an
// empty answer.
#pragma once

#include <string>

#include "run_modes/headless/guard.hpp"

namespace vesko::headless {

// The model credentials as the serve command read them from the environment.
RouteHandler serve_routes(std::string api_key, std::string base_url, std::string model);

}  // namespace vesko::headless
