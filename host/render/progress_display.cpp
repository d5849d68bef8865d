/*
 * Draws the progress of a render from the events it is told about. start_frame resets the
 * per-frame state, node_progress folds node reports into the frame's share, and finish_frame
 * counts the frame; on a terminal all three end in draw, which limits how often the bar is
 * repainted. Other text bound for the same terminal needs a call to clear first, and drawn_
 * records whether there is a bar to erase.
 */
#include "render/progress_display.h"

#include <algorithm>
#include <cmath>

namespace vhost {

using Clock = std::chrono::steady_clock;

ProgressDisplay::ProgressDisplay(std::FILE* out, bool terminal, Verbosity verbosity, size_t total_frames)
    : out_(out), terminal_(terminal), verbosity_(verbosity), total_(total_frames), start_(Clock::now()) {}

std::string ProgressDisplay::time_left_text(double seconds_per_frame, size_t frames_left) {
  // Rounded to whole seconds before it is split: 2.5 s for each of 30 frames is 75 s, shown as
  // "1:15"; 3661 s is "1:01:01".
  const long long s = std::llround(std::max(0.0, seconds_per_frame) * static_cast<double>(frames_left));
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof(text), "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  } else if (s >= 60) {
    std::snprintf(text, sizeof(text), "%lld:%02lld", s / 60, s % 60);
  } else {
    std::snprintf(text, sizeof(text), "%llds", s);
  }
  return text;
}

std::string ProgressDisplay::summary_text(size_t rendered, size_t total, const std::vector<int>& failed,
                                          double seconds) {
  char text[160];
  const double per_frame = rendered ? seconds / static_cast<double>(rendered) : 0.0;
  if (failed.empty()) {
    std::snprintf(text, sizeof(text), "Rendered %zu frame(s) in %.1fs (%.2fs per frame)", rendered, seconds,
                  per_frame);
    return text;
  }
  std::snprintf(text, sizeof(text),
                "Rendered %zu of %zu frame(s) in %.1fs (%.2fs per frame); failed:", rendered, total, seconds,
                per_frame);
  std::string out = text;
  // At 51 failures the first 50 numbers are listed and " ..." stands for the rest.
  for (size_t i = 0; i < failed.size() && i < 50; ++i) out += " " + std::to_string(failed[i]);
  if (failed.size() > 50) out += " ...";
  return out;
}

void ProgressDisplay::start_frame(int frame) {
  frame_ = frame;
  node_.clear();
  fraction_ = 0.0;
  frame_fraction_ = 0.0;
  // The nodes of the frame before are the best guess of the nodes this frame will run.
  for (auto& [name, f] : node_fractions_) f = 0.0;
  frame_start_ = Clock::now();
  draw(true);
}

void ProgressDisplay::node_progress(const std::string& node, double fraction) {
  node_ = node;
  // std::clamp would let a NaN through, and the bar's length is computed from this value.
  fraction_ = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
  // Several nodes report 0 to 1 in turn within one frame: the frame's share is their mean over
  // every node seen so far (a fast Read must not fill the bar before the network has started), and
  // it only grows.
  bool known = false;
  double sum = 0.0;
  for (auto& [name, f] : node_fractions_) {
    if (name == node) f = std::max(f, fraction_), known = true;
    sum += f;
  }
  // The cap bounds the list; a node beyond it still shows in the bar's text but no longer moves
  // the frame's share.
  if (!known && node_fractions_.size() < 1000) {
    node_fractions_.emplace_back(node, fraction_);
    sum += fraction_;
  }
  // With nodes at 1.0 and 0.0 the share is 0.5; a third one starting at 0 lowers the mean to 0.33,
  // and the max keeps 0.5.
  if (!node_fractions_.empty())
    frame_fraction_ = std::max(frame_fraction_, sum / static_cast<double>(node_fractions_.size()));
  draw(false);
}

void ProgressDisplay::finish_frame(int frame, const std::vector<std::string>& files) {
  ++done_;
  if (verbosity_ == Verbosity::Quiet) return;
  const double seconds = std::chrono::duration<double>(Clock::now() - frame_start_).count();
  if (terminal_) {
    if (verbosity_ == Verbosity::Verbose) {
      clear();
      for (const std::string& f : files) std::fprintf(out_, "Wrote %s\n", f.c_str());
    }
    draw(true);
    return;
  }
  std::fprintf(out_, "Frame %d (%zu of %zu) done in %.1fs", frame, done_, total_, seconds);
  // Comparing addresses finds the first file, which follows ": "; the others follow ", ".
  for (const std::string& f : files)
    std::fprintf(out_, "%s%s", &f == &files.front() ? ": " : ", ", f.c_str());
  std::fputc('\n', out_);
  std::fflush(out_);
}

void ProgressDisplay::clear() {
  // Without a bar on the line there is nothing to erase, and in a log the escape codes would end
  // up in the text.
  if (!terminal_ || !drawn_) return;
  std::fputs("\r\033[K", out_);
  std::fflush(out_);
  drawn_ = false;
}

void ProgressDisplay::message(const std::string& line) {
  if (verbosity_ == Verbosity::Quiet) return;
  clear();
  std::fprintf(out_, "%s\n", line.c_str());
  std::fflush(out_);
}

void ProgressDisplay::plugin_message(const std::string& line) {
  if (verbosity_ == Verbosity::Quiet || line.empty()) return;
  if (terminal_ && verbosity_ != Verbosity::Verbose) {
    status_ = line;
    draw(true);
    return;
  }
  // "<node>: <text>": a node that repeats itself frame after frame is printed once.
  const size_t colon = line.find(": ");
  const std::string node = colon == std::string::npos ? std::string() : line.substr(0, colon);
  if (verbosity_ != Verbosity::Verbose) {
    for (const auto& [n, text] : said_) {
      if (n == node && text == line) return;
    }
    // Beyond 1000 entries new lines are still printed but no longer remembered.
    if (said_.size() < 1000) said_.emplace_back(node, line);
  }
  clear();
  std::fprintf(out_, "%s\n", line.c_str());
  std::fflush(out_);
  draw(true);
}

void ProgressDisplay::draw(bool force) {
  if (!terminal_ || verbosity_ == Verbosity::Quiet) return;
  const Clock::time_point now = Clock::now();
  // Node reports repaint at most every 100 ms; frame starts, frame ends and plug-in lines are
  // forced.
  if (!force && now - last_draw_ < std::chrono::milliseconds(100)) return;
  last_draw_ = now;
  constexpr int kWidth = 30;
  // With 1 of 4 frames done and half of the next, (1 + 0.5) / 4 = 0.375, so 11 of 30 marks are
  // filled. The current frame counts only while frames remain, which keeps the value within 1 and
  // the bar within its width.
  const double whole =
      total_ ? (static_cast<double>(done_) + (done_ < total_ ? frame_fraction_ : 0.0)) / total_ : 1.0;
  const int filled = static_cast<int>(whole * kWidth);
  std::string bar(filled, '#');
  bar.resize(kWidth, '.');
  std::string left = "--";
  if (done_ > 0) {
    // The average since construction needs a finished frame; until then the text stays "--".
    const double per_frame = std::chrono::duration<double>(now - start_).count() / static_cast<double>(done_);
    left = time_left_text(per_frame, total_ - done_);
  }
  std::fprintf(out_, "\r\033[K[%s] %zu/%zu frames", bar.c_str(), done_, total_);
  if (done_ < total_) {
    std::fprintf(out_, "  frame %d", frame_);
    if (!node_.empty()) std::fprintf(out_, "  %s %3.0f%%", node_.c_str(), fraction_ * 100.0);
  }
  std::fprintf(out_, "  left %s", left.c_str());
  if (!status_.empty() && done_ < total_) {
    // One line only: the status is cut to what fits beside the bar.
    std::fprintf(out_, "  %.60s", status_.c_str());
  }
  std::fflush(out_);
  drawn_ = true;
}

}  // namespace vhost
