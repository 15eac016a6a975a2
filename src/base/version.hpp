// The release version of vesko, shown by the version command, the self-check,
// the REPL and the stream-json start message.
#pragma once

#include <cstdint>

namespace vesko::version {

std::uint32_t abi_revision();  // shown as " (abi r" + number
const char* semver();          // "0.1.0"
const char* full();            // release version with build metadata

}  // namespace vesko::version
