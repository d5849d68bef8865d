// The velloran-render command line, in the host's conventions:
//   velloran-render [-x] SCRIPT.nk [-F first-last[xstep][,more]]... [-X Write1[,Write2]]
//                   [--gpu [N]] [--threads N | -m N] [--plugin-path DIR]... [--cont] [--quiet|--verbose]
//                   [--version] [frames]
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vhost {

enum class Verbosity { Quiet, Normal, Verbose };

struct RenderOptions {
  std::string script;
  std::vector<int> frames;          // empty: the script's range
  std::vector<std::string> writes;  // empty: every enabled Write
  std::optional<int> gpu;           // --gpu [N]
  int threads = 0;                  // 0: all cores
  std::vector<std::string> plugin_paths;
  Verbosity verbosity = Verbosity::Normal;
  bool help = false;
  bool version = false;
  bool keep_going = false;  // --cont: render the other frames after a failed one
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses argv[1..argc-1]. Throws UsageError with a one-line reason.
RenderOptions parse_command_line(int argc, const char* const* argv);

// Frames of a range text: "A", "A-B", "A-BxS", several separated by ',' or spaces; negative
// frames allowed ("-5--1"). Frames keep their first-mention order, without repeats. Throws
// UsageError for malformed text, a step below 1, a reversed range or more than a million frames.
std::vector<int> parse_frame_ranges(const std::string& text);

const char* usage_text();

}  // namespace vhost
