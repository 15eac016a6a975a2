#include "os/memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vesko::os {

void release_free_memory() {
#if defined(__GLIBC__)
    // Returns the top of the main heap, and the free pages inside every
    // arena (main and per thread), to the system.
    ::malloc_trim(0);
#endif
}

}  // namespace vesko::os
