#include "render/progress_display.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace vhost {
namespace {

// What the display wrote to a terminal, split at the carriage returns of its redraws.
std::vector<std::string> bars(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
  std::vector<std::string> out;
  for (size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\r', start);
    if (end == std::string::npos) end = text.size();
    if (text.compare(start, 3, "\033[K") == 0 && end - start > 3)
      out.push_back(text.substr(start + 3, end - start - 3));
  }
  return out;
}

TEST(ProgressDisplay, TheBarOnlyMovesForwardWithinAFrame) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  ProgressDisplay display(f, true, Verbosity::Normal, 1);
  display.start_frame(1);
  // Two nodes report in turn; the second starts again at 0. Draws are forced by the frame end.
  for (const auto& [node, fraction] : {std::pair<const char*, double>{"Read1", 1.0}, {"Velloran1", 0.0}}) {
    display.node_progress(node, fraction);
  }
  display.clear();
  display.start_frame(1);
  const std::vector<std::string> drawn = bars(f);
  ASSERT_FALSE(drawn.empty());
  size_t last_filled = 0;
  for (const std::string& bar : drawn) {
    const size_t filled = bar.find('.') == std::string::npos ? 30 : bar.find('.') - 1;
    EXPECT_GE(filled + 1, last_filled) << bar;
    last_filled = filled;
  }
  std::fclose(f);
}

TEST(ProgressDisplay, SummaryLineGivesTotalAndPerFrameTimeAndTheFailedFrames) {
  EXPECT_EQ(ProgressDisplay::summary_text(3, 3, {}, 2.4), "Rendered 3 frame(s) in 2.4s (0.80s per frame)");
  EXPECT_EQ(ProgressDisplay::summary_text(2, 4, {2, 4}, 1.0),
            "Rendered 2 of 4 frame(s) in 1.0s (0.50s per frame); failed: 2 4");
  EXPECT_EQ(ProgressDisplay::summary_text(0, 1, {7}, 0.1),
            "Rendered 0 of 1 frame(s) in 0.1s (0.00s per frame); failed: 7");
}

}  // namespace
}  // namespace vhost
