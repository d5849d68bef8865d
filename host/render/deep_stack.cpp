/*
 * Runs a callable on a thread with a chosen stack size, waits for it and carries any exception
 * back to the caller.
 */
#include "render/deep_stack.h"

#include <pthread.h>

#include <exception>

namespace vhost {
namespace {

// Lives on the caller's stack, which stays valid because the caller joins the thread before
// returning.
struct Job {
  const std::function<void()>* body;
  std::exception_ptr failure;
};

extern "C" void* run_job(void* argument) {
  Job& job = *static_cast<Job*>(argument);
  try {
    (*job.body)();
  } catch (...) {
    // An exception leaving a thread's start function would end the process, so it is stored for
    // the caller.
    job.failure = std::current_exception();
  }
  return nullptr;
}

}  // namespace

void run_on_deep_stack(const std::function<void()>& body, size_t stack_bytes) {
  Job job{&body, nullptr};
  pthread_attr_t attributes;
  pthread_t thread;
  bool started = pthread_attr_init(&attributes) == 0;
  started = started && pthread_attr_setstacksize(&attributes, stack_bytes) == 0 &&
            pthread_create(&thread, &attributes, run_job, &job) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) {
    // An address-space limit below the reservation: the render still runs, on this stack.
    body();
    return;
  }
  pthread_join(thread, nullptr);
  // The join comes first, so the thread has finished with job before failure is read.
  if (job.failure) std::rethrow_exception(job.failure);
}

}  // namespace vhost
