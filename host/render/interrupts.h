// Signals that end a render: SIGINT (Ctrl-C), SIGTERM (a render farm's stop), SIGHUP (a closed
// terminal).
//
// The first one trips the abort switch of the engine being rendered: the render stops at its next
// check and writes nothing for the frame in progress, as a single Ctrl-C does in the host. A second
// one, or the first when nothing is being rendered, removes the temporary files of writes in
// progress and ends the process at once. Either way the exit status is 128 + the signal's number
// (130 for SIGINT, 143 for SIGTERM), and no "*.tmp-*" file is left behind.
#pragma once

namespace vhost {

class Engine;

// Installs the handlers (once per process).
void install_interrupt_handlers();
// The engine the first signal aborts; nullptr when none is rendering.
void set_interrupt_target(Engine* engine);
// The first signal received, 0 when none.
int interrupt_signal();
// The exit status for a render that returned `status`: 128 + the signal when it was aborted by one.
int exit_status_after_interrupt(int status, int aborted_status);

}  // namespace vhost
