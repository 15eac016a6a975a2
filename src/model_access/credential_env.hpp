// The environment variables that hold the secrets vesko reads to reach its
// model providers and its own peers (API keys, cloud credentials, bearer
// tokens). Commands the model runs (the bash tool, background shells) start
// without them, so a command of the model can neither print nor send them;
// hooks and MCP servers, which the user configured, keep the whole
// environment.
//
// The list is the fixed set of names the program reads as credentials, plus
// every name a model profile's "env:NAME" secret reference pointed at in this
// process. Any thread may call these.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesko::credentials {

// The names above, fixed ones first, each once.
std::vector<std::string> credential_variables();

// Adds a variable read as a secret at run time; an empty name is ignored.
void note_credential_variable(std::string_view name);

}  // namespace vesko::credentials
