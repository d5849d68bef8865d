#include "render/interrupts.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>

#include "nodes/image_file_temporary.h"
#include "vhost/Engine.h"

namespace vhost {
namespace {

namespace fs = std::filesystem;

// Runs `body` in a child process (signal handlers and exits stay there); its exit status, or
// 1000 + the signal that killed it.
int run_in_child(const std::function<void()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(99);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

int temporary_files(const fs::path& folder) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator(folder))
    n += entry.path().string().find(".tmp-") != std::string::npos;
  return n;
}

// The window a render host cannot reach from outside: a signal while a frame is being written.
TEST(Interrupts, SecondSignalDuringAWriteRemovesItsTemporaryFile) {
  const struct {
    int first, second, status;
  } cases[] = {{SIGINT, SIGINT, 130}, {SIGTERM, SIGTERM, 143}, {SIGINT, SIGTERM, 143}, {SIGHUP, SIGINT, 130}};
  for (const auto& c : cases) {
    const fs::path folder = fs::temp_directory_path() / ("interrupts_test." + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    const int status = run_in_child([&] {
      install_interrupt_handlers();
      Engine engine;
      set_interrupt_target(&engine);
      TemporaryFile file((folder / "out.0001.exr").string());
      file.write("partial", 7);
      raise(c.first);
      // The first signal only trips the abort switch; the write goes on.
      if (!engine.aborted() || temporary_files(folder) != 1) _exit(10);
      raise(c.second);
      _exit(11);
    });
    EXPECT_EQ(status, c.status) << c.first << " then " << c.second;
    EXPECT_EQ(temporary_files(folder), 0) << c.first << " then " << c.second;
    EXPECT_FALSE(fs::exists(folder / "out.0001.exr"));
    fs::remove_all(folder);
  }
}

TEST(Interrupts, SignalOutsideARenderEndsAtOnceAndCleansUp) {
  const fs::path folder = fs::temp_directory_path() / ("interrupts_test_idle." + std::to_string(getpid()));
  fs::create_directories(folder);
  const int status = run_in_child([&] {
    install_interrupt_handlers();
    TemporaryFile file((folder / "out.exr").string());
    raise(SIGTERM);
    _exit(11);
  });
  EXPECT_EQ(status, 143);
  EXPECT_EQ(temporary_files(folder), 0);
  fs::remove_all(folder);
}

TEST(Interrupts, AbortedRenderExitsWithTheSignalsStatus) {
  const int status = run_in_child([] {
    install_interrupt_handlers();
    Engine engine;
    set_interrupt_target(&engine);
    raise(SIGTERM);
    _exit(exit_status_after_interrupt(130, 130));
  });
  EXPECT_EQ(status, 143);
  // Without a signal a render's own status stands.
  EXPECT_EQ(exit_status_after_interrupt(1, 130), 1);
}

}  // namespace
}  // namespace vhost
