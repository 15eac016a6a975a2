// Runs a check in a forked child that has dropped root for the identity of
// nobody, where permission bits apply (everything else here runs as root).
#pragma once

#include <functional>
#include <string>

namespace vesko::testing {

// Runs `check` in a forked child with the identity of nobody (uid/gid
// 65534); returns what the child reports ("" means every check held).
std::string as_nobody(const std::function<std::string()>& check);

}  // namespace vesko::testing
