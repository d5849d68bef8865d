/*
 * Feeds short node scripts through the reader and the graph builder, then compares the graph, the
 * engine state, the warnings and the error texts with what is expected. The fixture registers the
 * built-in nodes before each test and holds the engine the graph is built on. A small class table
 * tells the reader how many inputs a node takes when its block does not say.
 */
#include <gtest/gtest.h>

#include "nodes/builtin_nodes.h"
#include "render/script_graph.h"
#include "vhost/Engine.h"

namespace vhost {
namespace {

std::optional<int> builtin_inputs(const std::string& name) {
  if (name == "Constant" || name == "Read") return 0;
  if (name == "Write" || name == "Crop" || name == "FrameHold" || name == "Shuffle") return 1;
  return std::nullopt;
}

class ScriptGraphTest : public ::testing::Test {
 protected:
  void SetUp() override { register_builtin_nodes(); }
  ScriptGraph build(const std::string& text) {
    return build_script_graph(read_script_text(text, "t.nk", builtin_inputs), engine);
  }
  std::string error_of(const std::string& text) {
    try {
      build(text);
    } catch (const ScriptError& e) {
      return e.what();
    }
    return "<no error>";
  }
  vhost::Engine engine;
};

TEST_F(ScriptGraphTest, RootKnobsAndWiringReachTheEngine) {
  const ScriptGraph g = build(
      "Root { inputs 0 first_frame 5 last_frame 9 format \"64 48 0 0 64 48 2 anamorphic\" }\n"
      "Constant { inputs 0 xpos 10 ypos 20 selected true name C }\n"
      "Crop { box {1 1 8 8} disable true name Skipped }\n"
      "Write { file /tmp/x.exr name W }\n");
  EXPECT_EQ(g.first_frame, 5);
  EXPECT_EQ(g.last_frame, 9);
  EXPECT_EQ(engine.first_frame(), 5);
  // In the format value the first two numbers are the size and the seventh, here 2, is the pixel
  // aspect.
  EXPECT_EQ(engine.root_format().width(), 64);
  EXPECT_EQ(engine.root_format().pixel_aspect(), 2.0);
  // The disabled Crop is bypassed: the Write reads the Constant directly.
  EXPECT_EQ(g.nodes[1], nullptr);
  // Nodes keep their script position, so the bypassed Crop leaves a null at 1 and the Write stays
  // at 2. The assertion stops the test before the next line could dereference null.
  ASSERT_NE(g.nodes[2]->input(0), nullptr);
  EXPECT_EQ(g.nodes[2]->input(0)->name(), "C");
  EXPECT_EQ(g.nodes[2]->knob_text("file"), "/tmp/x.exr");
  EXPECT_TRUE(g.warnings.empty());  // interface knobs (xpos, selected) are not warnings
}

TEST_F(ScriptGraphTest, UnknownKnobIsAWarningWithItsLine) {
  const ScriptGraph g = build("Constant {\n inputs 0\n frobnicate 3\n name C\n}\n");
  ASSERT_EQ(g.warnings.size(), 1u);
  EXPECT_EQ(g.warnings[0], "t.nk:3: C: unknown knob 'frobnicate' of class Constant (ignored)");
}

TEST_F(ScriptGraphTest, BadValuesAndImpossibleWiringAreErrorsWithTheirLine) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"Constant { inputs 0 }\nWrite {\n file_type gif89\n}\n", "t.nk:3: "},
      {"Constant { inputs 0 }\nWrite {\n use_limit maybe\n}\n", "t.nk:3: "},
      {"Root {\n format \"0 0\"\n}\n", "t.nk:2: bad format"},
      {"Root {\n first_frame x\n}\n", "t.nk:2: bad first_frame 'x'"},
      {"Root { first_frame 9 last_frame 1 }\n", "last_frame is before first_frame"},
      {"Constant { inputs 0 }\nConstant { inputs 0 }\nWrite { inputs 2 name W }\n",
       "t.nk:3: W: cannot connect input 1"},
      {"Constant { inputs 0 disable perhaps }\n", "t.nk:1: Constant1: bad value 'perhaps' for disable"},
  };
  for (const auto& c : cases) {
    // A new engine for each case keeps root settings of one script from reaching the next.
    vhost::Engine fresh;
    // This text contains none of the expected messages, so a script that is wrongly accepted fails
    // the check below.
    std::string what = "<no error>";
    try {
      build_script_graph(read_script_text(c.text, "t.nk", builtin_inputs), fresh);
    } catch (const ScriptError& e) {
      what = e.what();
    }
    EXPECT_NE(what.find(c.message), std::string::npos) << c.text << "\ngot: " << what;
  }
}

}  // namespace
}  // namespace vhost
