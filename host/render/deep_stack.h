// Running the render where deep graphs fit.
//
// The host renders a graph by recursion (an op's render fetches its input's plane, which renders
// that input, and so on), a few hundred bytes to a few kilobytes of stack per node. The main
// thread's 8 MB end a chain of some thousands of nodes with a stack overflow; the render runs on a
// thread with a stack sized for the deepest graph the script graph accepts (kMaxGraphDepth).
#pragma once

#include <cstddef>
#include <functional>

namespace vhost {

// Address space reserved for the render thread's stack; pages are only committed when touched.
constexpr size_t kRenderStackBytes = size_t(1) << 30;

// Runs `body` on a thread with a stack of `stack_bytes` and waits for it; an exception thrown by
// `body` is rethrown here. Runs `body` on the calling thread when no such thread can be made.
void run_on_deep_stack(const std::function<void()>& body, size_t stack_bytes = kRenderStackBytes);

}  // namespace vhost
