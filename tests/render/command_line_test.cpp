/*
 * Checks how the render host turns text into settings and progress into text: arguments into
 * options, frame ranges into lists, folder lists into a search path, timings into readable lines,
 * and allocator tunables into the value to restart with. The option tests go through parse, which
 * builds an argument vector as main would receive it. The tables stream their input into the
 * failure message, so a failing row can be told from its neighbours.
 */
#include <gtest/gtest.h>

#include "render/command_line.h"
#include "render/huge_pages.h"
#include "render/plugin_loader.h"
#include "render/progress_display.h"

namespace vhost {
namespace {

// Puts a program name in front, because argument zero is not an option; an empty list therefore
// still reaches the parser with a count of 1. The list is taken by value, so the caller's copy
// stays as it was.
RenderOptions parse(std::vector<const char*> args) {
  args.insert(args.begin(), "velloran-render");
  return parse_command_line(static_cast<int>(args.size()), args.data());
}

TEST(CommandLine, FrameRangesInTheHostsNotation) {
  // A step counts from the first frame, so 1-10x3 gives 1, 4, 7, 10. In -3--1 the first and last
  // minus are signs and the middle one separates the ends.
  const struct {
    const char* text;
    std::vector<int> frames;
  } cases[] = {
      {"5", {5}},
      {"1-4", {1, 2, 3, 4}},
      {"1-10x3", {1, 4, 7, 10}},
      {"1-3,8-9", {1, 2, 3, 8, 9}},
      {"1-4 8-10x2", {1, 2, 3, 4, 8, 10}},
      {"-3--1", {-3, -2, -1}},
      {"3,1-3", {3, 1, 2}},  // first mention keeps its place, repeats drop
  };
  for (const auto& c : cases) EXPECT_EQ(parse_frame_ranges(c.text), c.frames) << c.text;
  // Backward ranges and steps of zero or less are refused instead of giving an empty list. The
  // range up to two billion is well formed, yet it must be refused too rather than expanded.
  for (const char* bad : {"", "a-b", "1-", "5-1", "1-5x0", "1-5x-2", "1-2y3", "1-2000000000", "1--"}) {
    EXPECT_THROW(parse_frame_ranges(bad), UsageError) << bad;
  }
}

TEST(CommandLine, OptionsAndTrailingFrames) {
  const RenderOptions o =
      parse({"-x", "shot.nk", "-F", "1-3", "-X", "Write1,Write2", "--gpu", "1", "--threads", "2",
             "--plugin-path", "/a", "--plugin-path", "/b", "--quiet", "10"});
  EXPECT_EQ(o.script, "shot.nk");
  // The trailing 10 is added to the frames from -F; it does not replace them.
  EXPECT_EQ(o.frames, (std::vector<int>{1, 2, 3, 10}));
  EXPECT_EQ(o.writes, (std::vector<std::string>{"Write1", "Write2"}));
  EXPECT_EQ(o.gpu, 1);
  EXPECT_EQ(o.threads, 2);
  EXPECT_EQ(o.plugin_paths, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(o.verbosity, Verbosity::Quiet);

  // --gpu takes its device number only when one follows.
  const RenderOptions bare = parse({"--gpu", "shot.nk", "--verbose"});
  // The word after --gpu is not a number here, so the device falls back to 0 and the word is still
  // taken as the script.
  EXPECT_EQ(bare.gpu, 0);
  EXPECT_EQ(bare.script, "shot.nk");
  EXPECT_TRUE(bare.frames.empty());
  EXPECT_EQ(bare.verbosity, Verbosity::Verbose);
}

TEST(CommandLine, MistakesAreUsageErrors) {
  const std::vector<std::vector<const char*>> cases = {
      {},
      {"shot.nk", "--threads"},
      {"shot.nk", "--threads", "0"},
      {"shot.nk", "--threads", "many"},
      {"shot.nk", "--frobnicate"},
      {"shot.nk", "-F", "10-1"},
      {"shot.nk", "-X", ","},
      {"--gpu", "-1", "shot.nk"},
  };
  // The first row is empty, and calling back() on an empty vector is undefined, hence the check
  // before streaming.
  for (const auto& args : cases) EXPECT_THROW(parse(args), UsageError) << (args.empty() ? "" : args.back());
}

TEST(PluginSearchPath, CommandLineThenEnvironmentThenBuildFolder) {
  // The empty entry between the two colons is dropped, and a null environment value in the next
  // check adds nothing.
  EXPECT_EQ(plugin_search_path({"/cli"}, "/env1::/env2", "/build/plugins"),
            (std::vector<std::string>{"/cli", "/env1", "/env2", "/build/plugins"}));
  EXPECT_EQ(plugin_search_path({}, nullptr, "/build/plugins"), std::vector<std::string>{"/build/plugins"});
}

TEST(ProgressDisplay, TimeLeftText) {
  // The text comes from seconds per frame times frames left: 30.0 * 5 = 150 seconds is 2:30, and
  // 60.0 * 61 = 3660 seconds is 1:01:00. A negative time is shown as 0s.
  EXPECT_EQ(ProgressDisplay::time_left_text(2.0, 5), "10s");
  EXPECT_EQ(ProgressDisplay::time_left_text(30.0, 5), "2:30");
  EXPECT_EQ(ProgressDisplay::time_left_text(60.0, 61), "1:01:00");
  EXPECT_EQ(ProgressDisplay::time_left_text(-1.0, 3), "0s");
}

TEST(ProgressDisplay, PlainOutputHasOneLinePerFrame) {
  char* text = nullptr;
  size_t size = 0;
  // open_memstream fills in text and size only on a flush or close, so both are read after fclose,
  // and the caller has to free the buffer.
  std::FILE* out = open_memstream(&text, &size);
  {
    ProgressDisplay progress(out, false, Verbosity::Normal, 2);
    for (int frame : {7, 8}) {
      progress.start_frame(frame);
      progress.node_progress("Velloran1", 0.5);
      progress.finish_frame(frame, {"/out/v." + std::to_string(frame) + ".exr"});
    }
  }
  std::fclose(out);
  const std::string s(text, size);
  std::free(text);
  EXPECT_NE(s.find("Frame 7 (1 of 2) done in "), std::string::npos) << s;
  EXPECT_NE(s.find(": /out/v.8.exr\n"), std::string::npos) << s;
  // Exactly two line ends for two frames shows that the node_progress calls add no lines of their
  // own to plain output.
  EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 2) << s;
  EXPECT_EQ(s.find('\r'), std::string::npos) << s;
}

}  // namespace
}  // namespace vhost

// The host re-executes itself with these tunables; an answer other than "" when the tunable is already
// there would re-execute forever.
TEST(HugePages, TunablesToReexecuteWith) {
  struct Case {
    const char* tunables;
    const char* opt_out;
    const char* thp_mode;
    const char* expected;
  };
  // An empty answer means no restart. A hugetlb entry that is already present gives that answer
  // even when it is 0, other tunables are kept in front of the new one, and an opt_out of "1" acts
  // like an unset one.
  const Case cases[] = {
      {nullptr, nullptr, "always [madvise] never\n", "glibc.malloc.hugetlb=1"},
      {nullptr, nullptr, "[always] madvise never\n", "glibc.malloc.hugetlb=1"},
      {"glibc.malloc.trim_threshold=1", nullptr, "always [madvise] never\n",
       "glibc.malloc.trim_threshold=1:glibc.malloc.hugetlb=1"},
      {"glibc.malloc.hugetlb=1", nullptr, "always [madvise] never\n", ""},
      {"glibc.malloc.hugetlb=0", nullptr, "always [madvise] never\n", ""},
      {nullptr, "0", "always [madvise] never\n", ""},
      {nullptr, "1", "always [madvise] never\n", "glibc.malloc.hugetlb=1"},
      {nullptr, nullptr, "always madvise [never]\n", ""},
      {nullptr, nullptr, "", ""},  // no such file: a kernel without transparent huge pages
  };
  for (const Case& c : cases)
    EXPECT_EQ(vhost::huge_page_tunables(c.tunables, c.opt_out, c.thp_mode), c.expected)
        << (c.tunables ? c.tunables : "(unset)") << " / " << (c.opt_out ? c.opt_out : "(unset)") << " / "
        << c.thp_mode;
}
