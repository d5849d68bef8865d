// What velloran-render shows while it works. On a terminal: one bar that is redrawn in place with
// the frame count, the current node's progress fraction and the time left. Otherwise (a log file,
// a pipe): one plain line per finished frame. Quiet shows nothing; errors are printed elsewhere.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "render/command_line.h"

namespace vhost {

class ProgressDisplay {
 public:
  ProgressDisplay(std::FILE* out, bool terminal, Verbosity verbosity, size_t total_frames);

  void start_frame(int frame);
  // Progress of `node` within the current frame, 0 to 1.
  void node_progress(const std::string& node, double fraction);
  // A frame is finished; `files` are the paths written for it.
  void finish_frame(int frame, const std::vector<std::string>& files);
  // Removes the bar so that a message can follow on a clean line.
  void clear();
  void message(const std::string& line);  // shown unless quiet
  // A line a plug-in printed while rendering. On a terminal it becomes the status of the bar (one
  // line, replaced by the next); in a log each node's line is printed when its text is new, every
  // line when verbose. Quiet drops them.
  void plugin_message(const std::string& line);

  // "1:05", "12s": the remaining-time text of the bar, from the frames done so far.
  static std::string time_left_text(double seconds_per_frame, size_t frames_left);
  // The line at the end of a render: "Rendered 3 frame(s) in 2.4s (0.8s per frame)", with
  // "of N" and the failed frames when some failed (--cont).
  static std::string summary_text(size_t rendered, size_t total, const std::vector<int>& failed,
                                  double seconds);

 private:
  void draw(bool force);

  std::FILE* out_;
  bool terminal_;
  Verbosity verbosity_;
  size_t total_, done_ = 0;
  int frame_ = 0;
  std::string node_;
  std::string status_;                                          // the latest plug-in line, on the bar
  std::vector<std::pair<std::string, std::string>> said_;       // (node, text) already printed in a log
  double fraction_ = 0.0;                                       // of the node shown
  double frame_fraction_ = 0.0;                                 // of the frame: never runs back
  std::vector<std::pair<std::string, double>> node_fractions_;  // every node seen, this frame's fraction
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_, frame_start_, last_draw_;
};

}  // namespace vhost
