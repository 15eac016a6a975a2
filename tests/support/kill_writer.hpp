// Kill tests of writers that must never leave a torn file: a forked child
// rewrites a target forever, and the parent SIGKILLs it at many moments. On
// Windows the child is this test program run again on the test
// (child_run.hpp), and it is ended with TerminateProcess.
#pragma once

#include <functional>

namespace vesko::testing {

// Runs `rounds` rounds. In each a child calls write_nth(0), write_nth(1), ...
// until one returns false (the child then exits 3). The parent waits until the
// child has completed 1 to 3 writes (varying by round, so the target holds
// either content), sleeps a varying part of `cycle_us` to land inside the next
// write, kills the child with SIGKILL and calls after_kill(round). Every wait is
// bounded; a writer that fails or stalls fails the test.
void kill_writer_rounds(int rounds, long long cycle_us, const std::function<bool(unsigned)>& write_nth,
                        const std::function<void(int)>& after_kill);

}  // namespace vesko::testing
