#include "base/version.hpp"

namespace vesko::version {

std::uint32_t abi_revision() { return 131; }
const char* semver() { return "0.1.0"; }
const char* full() { return "0.1.0+ab1cef9"; }

}  // namespace vesko::version
