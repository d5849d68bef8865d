#include "render/progress_display.h"

#include <iostream>

#include "render/plugin_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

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
  // Two nodes report 0 to 1 in turn within one frame; the display redraws at most every 100 ms.
  for (const auto& [node, fraction] :
       {std::pair<const char*, double>{"Read1", 0.9}, {"Velloran1", 0.0}, {"Velloran1", 0.5}}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    display.node_progress(node, fraction);
  }
  const std::vector<std::string> drawn = bars(f);
  ASSERT_GE(drawn.size(), 4u);
  size_t last_filled = 0;
  for (const std::string& bar : drawn) {
    const size_t filled = std::count(bar.begin(), bar.end(), '#');
    EXPECT_GE(filled, last_filled) << bar;
    last_filled = filled;
  }
  // The mean of the two nodes: (0.9 + 0.5) / 2 of 30 cells, but never less than what was drawn.
  EXPECT_EQ(last_filled, 27u);
  // From the second frame on the nodes are known: a fast Read fills only its share.
  display.finish_frame(1, {});
  std::FILE* g = std::tmpfile();
  ASSERT_NE(g, nullptr);
  ProgressDisplay two(g, true, Verbosity::Normal, 2);
  two.start_frame(1);
  two.node_progress("Read1", 1.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  two.node_progress("Velloran1", 1.0);
  two.finish_frame(1, {});
  two.start_frame(2);
  two.node_progress("Read1", 1.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  two.node_progress("Velloran1", 0.0);
  const std::vector<std::string> second = bars(g);
  ASSERT_FALSE(second.empty());
  // 1 frame done + half of frame 2 = 0.75 of 30 cells.
  EXPECT_EQ(std::count(second.back().begin(), second.back().end(), '#'), 22) << second.back();
  std::fclose(g);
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

namespace vhost {
namespace {

std::string written(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
  return text;
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(ProgressDisplay, PluginLinesGoThroughTheDisplay) {
  const std::string line = "Velloran1: Running inference for layer 'motion' on CPU";
  struct Case {
    bool terminal;
    Verbosity verbosity;
    size_t printed_lines;  // whole lines "<line>\n"
  };
  // A log prints a node's line once, verbose every time; a terminal keeps it on the bar; quiet drops it.
  const Case cases[] = {{false, Verbosity::Normal, 1},
                        {false, Verbosity::Verbose, 3},
                        {true, Verbosity::Normal, 0},
                        {false, Verbosity::Quiet, 0}};
  for (const Case& c : cases) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    {
      ProgressDisplay display(f, c.terminal, c.verbosity, 3);
      LineCapture capture(std::cout, [&display](const std::string& l) { display.plugin_message(l); });
      for (int frame = 1; frame <= 3; ++frame) {
        display.start_frame(frame);
        std::cout << line << std::endl;
        display.finish_frame(frame, {});
      }
    }
    const std::string out = written(f);
    EXPECT_EQ(count(out, line + "\n"), c.printed_lines) << out;
    if (c.terminal) EXPECT_GE(count(out, "left --  " + line.substr(0, 20)), 1u) << out;
    std::fclose(f);
  }
}

}  // namespace
}  // namespace vhost
