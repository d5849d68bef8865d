// The render loop: every frame of every executed Write node, frame by frame.
#pragma once

#include <string>
#include <vector>

#include "render/command_line.h"
#include "render/progress_display.h"
#include "render/script_graph.h"

namespace vhost {
class Engine;
}

namespace vhost {

// Exit statuses of velloran-render.
enum ExitStatus { kExitOk = 0, kExitRenderError = 1, kExitUsage = 2, kExitAborted = 130 };

class RenderJob {
 public:
  RenderJob(vhost::Engine& engine, const ScriptGraph& graph, const RenderOptions& options, std::FILE* out,
            std::FILE* err, bool terminal);

  // Renders (on a thread whose stack holds the deepest graph accepted) and returns the exit status. Errors
  // are printed to `err` as "velloran-render: error: <node> frame <N>: <text>"; nothing is written for a
  // failed frame.
  int run();

  // Trips the engine's abort switch after this many progress reports (0: never); a test hook.
  void abort_after_progress(long long reports) { abort_after_ = reports; }

 private:
  struct Target {
    size_t index;  // into the script's nodes
    bool limited;
    int first, last;
  };
  int run_frames();
  bool choose_targets(std::vector<Target>& targets);
  // The frames to render (-F, else Root's range, else the Writes' own); returns an exit status.
  int choose_frames(const std::vector<Target>& targets, std::vector<int>& frames);
  // Renders one Write at one frame; returns an exit status.
  int render_one(const Target& target, int frame, std::vector<std::string>& written);
  int report_error(const std::string& node, int frame, const std::string& text);
  int report_abort(const std::string& node, int frame);
  void usage_error(const std::string& text);

  vhost::Engine& engine_;
  const ScriptGraph& graph_;
  const RenderOptions& options_;
  std::FILE* out_;
  std::FILE* err_;
  bool terminal_;
  ProgressDisplay* progress_ = nullptr;
  long long abort_after_ = 0, progress_reports_ = 0;
};

}  // namespace vhost
