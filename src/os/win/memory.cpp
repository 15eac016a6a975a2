#include "os/memory.hpp"

namespace vesko::os {

void release_free_memory() {}

}  // namespace vesko::os
