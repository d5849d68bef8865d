#pragma once
// Two independent pieces of CPU tensor work at once.
//
// A network pass on a CPU spends a good part of its time in small operations whose threads meet at a
// barrier after every one of them; on a render node with a few cores, two passes that each have half of
// the cores finish sooner than the same passes one after the other with all of them (a 1080p frame of both
// directions: about 1.4 times sooner on 2 cores). The two directions of a patch are such a pair, and so are
// two patches.

#include <functional>

namespace velloran {

// Runs `here` on the calling thread and `there` on a second thread, each with half (rounded down) of
// libtorch's intra-op threads (the caller's count, at least 2), under the caller's thread-local tensor state
// (grad mode, inference mode), and returns when both are done. The intra-op count is restored afterwards. An
// exception from either is rethrown once both have finished; `here`'s wins when both throw.
// With fewer than 2 threads, or when the system refuses a new thread, the two run one after the other on
// the calling thread. Runs may nest (each side splits its own share again) and may happen on several
// threads at once.
void run_side_by_side(const std::function<void()>& here, const std::function<void()>& there);

}  // namespace velloran
