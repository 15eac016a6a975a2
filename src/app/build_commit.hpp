// The commit the program was built from, made at build time from the source
// checkout (cmake/BuildCommit.cmake): git's short hash of HEAD, or "" for a
// build without git or without a checkout.
#pragma once

namespace vesko::app {

const char* build_commit();

}  // namespace vesko::app
