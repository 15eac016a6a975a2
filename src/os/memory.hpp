// The process's heap as the C library keeps it.
#pragma once

namespace vesko::os {

// Gives the memory the allocator holds free back to the system. A long
// running loop calls it once a unit of work is done and its temporaries are
// gone: freed blocks otherwise stay resident (on Linux in glibc's main heap
// and in the arena of every thread that allocated), so the resident size
// follows the largest turn ever run rather than what is live. Costs a walk
// of the free lists, about a millisecond for a few megabytes. Windows: does
// nothing (its heap decommits free pages by itself).
void release_free_memory();

}  // namespace vesko::os
