// The release version of vesko, shown by the version command, the self-check,
// the REPL and the stream-json start message.
#pragma once

#include <cstdint>
#include <string_view>

namespace vesko::version {

std::uint32_t abi_revision();  // shown as " (abi r" + number
const char* semver();          // "0.1.0"
// The release version with the commit the program was built from as build
// metadata ("0.1.0+1a2b3c4"); semver() alone while no commit was given.
// Safe to read from a signal handler.
const char* full();

// Gives full() its commit: git's short hash, lower-case hexadecimal of at
// most 40 digits; anything else (an empty text included) is ignored. The
// program calls it once at start, before any other thread runs.
void set_build_commit(std::string_view commit);

}  // namespace vesko::version
