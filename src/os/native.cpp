/*
 * Turns error numbers into the C library's message text through strerror.
 */
#include "os/native.hpp"

#include <cstring>

namespace vesko::os {

std::string error_text(int error) { return std::strerror(error); }

}  // namespace vesko::os
