/*
 * Turns the argument list into RenderOptions and range texts into frame lists, reporting bad input
 * by throwing UsageError. Ranges are only collected as text during the scan and parsed after it,
 * so a help or version request returns before a bad range or a missing script is reported.
 * Repeated frames are removed twice: within one text by parse_frame_ranges(), and across texts by
 * parse_command_line().
 */
#include "render/command_line.h"

#include <charconv>
#include <set>

namespace vhost {
namespace {

// Applied to a single range, to one text and to the whole command line, so that a mistyped range
// cannot fill memory.
constexpr size_t kMaxFrames = 1000000;

// Succeeds only if the whole text is one number that fits an int: "12a", "+5" and an empty text
// all fail.
bool parse_int(std::string_view text, int& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Reads a signed integer at the front of `text`, advancing it.
bool take_int(std::string_view& text, int& out) {
  size_t n = 0;
  if (n < text.size() && text[n] == '-') ++n;
  const size_t digits = n;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  // A lone '-' or an overflowing number fails and leaves the text where it was.
  if (n == digits || !parse_int(text.substr(0, n), out)) return false;
  text.remove_prefix(n);
  return true;
}

// Takes one item apart from the left: "1-10x3" gives first 1, last 10 and step 3, hence frames 1,
// 4, 7 and 10. Whatever remains after that makes the item malformed.
void add_range(std::string_view item, std::vector<int>& frames, std::set<int>& seen,
               const std::string& whole) {
  const auto bad = [&] { return UsageError("bad frame range '" + whole + "'"); };
  int first = 0, last = 0, step = 1;
  if (!take_int(item, first)) throw bad();
  last = first;
  // The first '-' after a number is the separator and a second one is a sign, so "-5--1" reads as
  // -5 to -1.
  if (!item.empty() && item[0] == '-') {
    item.remove_prefix(1);
    if (!take_int(item, last)) throw bad();
  }
  if (!item.empty() && (item[0] == 'x' || item[0] == 'X')) {
    item.remove_prefix(1);
    if (!take_int(item, step)) throw bad();
  }
  if (!item.empty()) throw bad();
  if (step < 1) throw UsageError("frame step must be at least 1 in '" + whole + "'");
  if (last < first) throw UsageError("frame range runs backwards in '" + whole + "'");
  // Widened first because the distance between two ints can overflow an int. For "1-10x3" this is
  // 9 / 3 + 1 = 4. Checking before the loop rejects a huge range without building it.
  const long long count = (static_cast<long long>(last) - first) / step + 1;
  if (count > static_cast<long long>(kMaxFrames))
    throw UsageError("more than a million frames in '" + whole + "'");
  // The wide counter lets the step go past the largest int and end the loop instead of
  // overflowing.
  for (long long f = first; f <= last; f += step) {
    if (seen.insert(static_cast<int>(f)).second) frames.push_back(static_cast<int>(f));
    // The list is shared by all items of the text, so several ranges that pass alone can still
    // exceed the limit together.
    if (frames.size() > kMaxFrames) throw UsageError("more than a million frames in '" + whole + "'");
  }
}

}  // namespace

std::vector<int> parse_frame_ranges(const std::string& text) {
  std::vector<int> frames;
  std::set<int> seen;
  size_t start = 0;
  // Setting start to one past the separator ends the loop after the last piece. Empty pieces, as
  // in "1,,3" or "1, 3", are skipped.
  while (start <= text.size()) {
    size_t end = text.find_first_of(", \t", start);
    if (end == std::string::npos) end = text.size();
    if (end > start) add_range(std::string_view(text).substr(start, end - start), frames, seen, text);
    start = end + 1;
  }
  if (frames.empty()) throw UsageError("empty frame range '" + text + "'");
  return frames;
}

const char* usage_text() {
  return "usage: velloran-render [-x] SCRIPT.nk [-F first-last[xstep][,more]]... [-X Write1[,Write2]]\n"
         "                       [--gpu [N]] [--threads N | -m N] [--plugin-path DIR]... [--cont]\n"
         "                       [--quiet|--verbose] [--version] [frames]\n";
}

RenderOptions parse_command_line(int argc, const char* const* argv) {
  RenderOptions options;
  std::vector<std::string> frame_texts;
  // Takes the next argument even if it begins with '-', so "-F -5--1" works, and advances the
  // caller's index past it.
  const auto value_of = [&](int& i, const std::string& flag) -> std::string {
    if (i + 1 >= argc) throw UsageError(flag + " needs a value");
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      options.help = true;
    } else if (arg == "-x") {
      // Execute mode is the only mode of this host.
    } else if (arg == "-F") {
      frame_texts.push_back(value_of(i, arg));
    } else if (arg == "-X") {
      const std::string list = value_of(i, arg);
      size_t start = 0;
      while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        if (end > start) options.writes.push_back(list.substr(start, end - start));
        start = end + 1;
      }
      if (options.writes.empty()) throw UsageError("-X needs a node name");
    } else if (arg == "--gpu") {
      int index = 0;
      // The value is optional, so the next argument is consumed only if all of it is an integer.
      if (i + 1 < argc && parse_int(argv[i + 1], index)) {
        if (index < 0) throw UsageError("--gpu index must not be negative");
        ++i;
      }
      options.gpu = index;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "--cont") {
      options.keep_going = true;
    } else if (arg == "--threads" || arg == "-m") {
      const std::string text = value_of(i, arg);
      if (!parse_int(text, options.threads) || options.threads < 1 || options.threads > 1024)
        throw UsageError(arg + " needs a count from 1 to 1024, not '" + text + "'");
    } else if (arg == "--plugin-path") {
      options.plugin_paths.push_back(value_of(i, arg));
    } else if (arg == "--quiet" || arg == "-q") {
      options.verbosity = Verbosity::Quiet;
    } else if (arg == "--verbose" || arg == "-V") {
      options.verbosity = Verbosity::Verbose;
    } else if (arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9')) {
      // A '-' followed by a digit does not come here, which lets a trailing range start at a
      // negative frame.
      throw UsageError("unknown option '" + arg + "'");
    } else if (options.script.empty()) {
      // The first plain argument is the script, whatever it looks like; later ones are ranges.
      options.script = arg;
    } else {
      frame_texts.push_back(arg);  // trailing ranges, as in "-x script.nk 1-10"
    }
  }
  if (options.help || options.version) return options;
  if (options.script.empty()) throw UsageError("no script given");
  std::set<int> seen;
  for (const std::string& text : frame_texts) {
    for (int f : parse_frame_ranges(text)) {
      // Keeps first-mention order over all texts: "-F 3-4 -F 1-3" gives 3, 4, 1, 2.
      if (seen.insert(f).second) options.frames.push_back(f);
    }
    if (options.frames.size() > kMaxFrames) throw UsageError("more than a million frames");
  }
  return options;
}

}  // namespace vhost
