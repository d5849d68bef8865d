/*
 * Shares two atomics between the signal handler and the render: the engine to abort, and the first
 * signal's number, which is never reset so that main can turn it into an exit status afterwards.
 */
#include "render/interrupts.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "nodes/image_file_temporary.h"
#include "vhost/Engine.h"

namespace vhost {
namespace {

std::atomic<Engine*> g_target{nullptr};
std::atomic<int> g_first_signal{0};

// Only async-signal-safe work here: atomics, unlink (inside remove_temporary_files) and _exit.
extern "C" void on_signal(int number) {
  int none = 0;
  // Succeeds only while the stored number is 0: with SIGINT and then SIGTERM, 2 stays recorded and
  // the second call goes on to the exit below.
  if (g_first_signal.compare_exchange_strong(none, number)) {
    if (Engine* engine = g_target.load()) {
      engine->abort();
      return;
    }
  }
  remove_temporary_files();
  _exit(128 + number);
}

}  // namespace

void install_interrupt_handlers() {
  struct sigaction action = {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaction(number, &action, nullptr);
}

void set_interrupt_target(Engine* engine) {
  g_target.store(engine);
}

int interrupt_signal() {
  return g_first_signal.load();
}

int exit_status_after_interrupt(int status, int aborted_status) {
  const int number = interrupt_signal();
  return status == aborted_status && number != 0 ? 128 + number : status;
}

}  // namespace vhost
