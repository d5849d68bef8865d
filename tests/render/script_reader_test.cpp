/*
 * Checks how script text becomes a list of nodes with names, knobs, line numbers and input
 * indices. Each test parses a script with a small class table and then looks at the returned
 * Script, or at the text of the ScriptError for malformed input. Wiring follows a node stack: a
 * block pops its inputs and pushes itself, while set and push save and restore stack entries.
 */
#include <gtest/gtest.h>

#include "script/script_reader.h"

namespace vhost {
namespace {

// Gives the number of inputs a block pops when it has no `inputs` knob of its own. A class outside
// the table yields no value.
std::optional<int> test_classes(const std::string& name) {
  if (name == "Read" || name == "Constant") return 0;
  if (name == "Write" || name == "Velloran" || name == "Crop") return 1;
  if (name == "Merge2" || name == "VelloranWarp") return 2;
  return std::nullopt;
}

Script parse(const std::string& text) {
  return read_script_text(text, "test.nk", test_classes);
}

// Returns the first knob of that name. The marker for an absent knob differs from an empty string,
// so the two cannot be confused in a failure message.
std::string knob(const ScriptNode& node, const std::string& name) {
  for (const ScriptKnob& k : node.knobs) {
    if (k.name == name) return k.value;
  }
  return "<missing>";
}

TEST(ScriptReader, ReadsASavedFlowScriptWithTwoBranches) {
  const Script s = parse(R"(#! /usr/local/Nuke15.0v1/nuke -nx
version 15.0 v1
Root {
 inputs 0
 name /shots/a.nk
 first_frame 1001
 last_frame 1010
 format "1920 1080 0 0 1920 1080 1 HD_1080"
}
Read {
 inputs 0
 file /shots/plate.####.exr
 first 1001
 last 1010
 name Read1
}
Velloran {
 mode "smart vectors"
 variant AA
 # a comment between knobs
 name Velloran1
}
set N5a7b [stack 0]
Write {
 channels all
 file {/out/vec.%04d.exr}
 metadata "all metadata except input/*"
 name Write_Velloran1
}
push $N5a7b
Write {
 file /out/second.####.exr
 name Write2
}
)");
  ASSERT_EQ(s.nodes.size(), 4u);
  // Root has five entries, but `inputs` and `name` are not kept among its knobs. That leaves
  // first_frame, last_frame and format, which puts format at index 2.
  EXPECT_EQ(s.root.size(), 3u);
  EXPECT_EQ(s.root[2].value, "1920 1080 0 0 1920 1080 1 HD_1080");

  const ScriptNode& read = s.nodes[0];
  EXPECT_EQ(read.name, "Read1");
  EXPECT_TRUE(read.inputs.empty());
  EXPECT_EQ(knob(read, "file"), "/shots/plate.####.exr");  // '#' inside a value is no comment
  // A node's line is the one its block opens on, counted from 1 with the `#!` line included.
  EXPECT_EQ(read.line, 10);

  const ScriptNode& flow = s.nodes[1];
  // Inputs are indices into s.nodes, so 0 is the Read.
  EXPECT_EQ(flow.inputs, std::vector<int>{0});
  EXPECT_EQ(knob(flow, "mode"), "smart vectors");
  // Only mode and variant count: the name is stored on the node itself and the comment line adds
  // nothing.
  EXPECT_EQ(flow.knobs.size(), 2u);

  EXPECT_EQ(s.nodes[2].inputs, std::vector<int>{1});
  EXPECT_EQ(knob(s.nodes[2], "file"), "/out/vec.%04d.exr");
  EXPECT_EQ(knob(s.nodes[2], "metadata"), "all metadata except input/*");
  // Each knob has its own line too: the Write opens on 24 and its first knob, channels, is on 25.
  EXPECT_EQ(s.nodes[2].knobs[0].line, 25);
  // The second branch hangs off the flow node again, not off the first Write.
  EXPECT_EQ(s.nodes[3].inputs, std::vector<int>{1});
  EXPECT_EQ(s.find("Write2"), 3);
  EXPECT_EQ(s.find("Nope"), -1);
}

TEST(ScriptReader, StackOrderDefaultsAndUnconnectedInputs) {
  // The top of the stack is input 0; a block without `inputs` pops its class minimum.
  const Script s = parse(
      "Read { inputs 0 name Src }\n"
      "Read { inputs 0 name Vec }\n"
      "VelloranWarp { name W }\n"
      "push 0\n"
      "Read { inputs 0 name Other }\n"
      "Merge2 { inputs 2+1 name M }\n"
      "Constant { }\n"
      "Crop { box {0 0 10 10} }\n");
  // Src is pushed first and Vec second, so W pops Vec (1) as input 0 and Src (0) as input 1.
  EXPECT_EQ(s.nodes[2].inputs, (std::vector<int>{1, 0}));
  EXPECT_EQ(s.nodes[3].inputs, std::vector<int>{});
  // 2 image inputs and one mask: Other, the unconnected slot, then W.
  EXPECT_EQ(s.nodes[4].inputs, (std::vector<int>{3, -1, 2}));
  EXPECT_EQ(s.nodes[5].name, "Constant1");
  // The Constant pops nothing and is pushed above M, so the Crop reads node 5 and not node 4.
  EXPECT_EQ(s.nodes[6].inputs, std::vector<int>{5});
  EXPECT_EQ(knob(s.nodes[6], "box"), "0 0 10 10");
}

TEST(ScriptReader, GeneratedNamesAvoidNamesTheScriptUsesLater) {
  const Script s = parse("Read { inputs 0 }\nRead { inputs 0 name Read1 }\nRead { inputs 0 }\n");
  // Read1 is claimed by the second block, so the first unnamed node must skip it although that
  // block comes later. The third then skips both and becomes Read3.
  EXPECT_EQ(s.nodes[0].name, "Read2");
  EXPECT_EQ(s.nodes[1].name, "Read1");
  EXPECT_EQ(s.nodes[2].name, "Read3");
}

TEST(ScriptReader, QuotedValuesAndOneLineBlocks) {
  const Script s = parse(
      "Root { inputs 0  first_frame 1  last_frame 10 }\n"
      "Read { inputs 0 file \"/a b/\\\"q\\\".exr\" label {x {nested} y} name R }\n");
  EXPECT_EQ(s.root.size(), 2u);
  // An escaped quote loses its backslash and does not end the value. For a braced value only the
  // outer pair is removed, as the label below shows.
  EXPECT_EQ(knob(s.nodes[0], "file"), "/a b/\"q\".exr");
  EXPECT_EQ(knob(s.nodes[0], "label"), "x {nested} y");
}

struct BadScript {
  const char* text;
  const char* message;  // expected part of what()
};

TEST(ScriptReader, MalformedScriptsNameFileAndLine) {
  const BadScript cases[] = {
      {"Read { inputs 0 }\nGroup { }\nRead { inputs 0 }\n", "test.nk:2: Group without 'end_group'"},
      {"Read { inputs 0 }\nend_group\n", "test.nk:2: 'end_group' without a Group"},
      {"Read { inputs 0\n file \"/open\n}\n", "test.nk:2: unterminated quoted string"},
      {"\nRead { inputs 0 \n", "test.nk:2: missing closing '}'"},
      {"Write { }\n", "test.nk:1: Write takes 1 input(s) but the node stack holds 0"},
      {"Read { inputs 0 }\npush $nothing\n", "test.nk:2: unknown variable '$nothing'"},
      {"Read { inputs 0 }\npush Read1\n", "test.nk:2: expected 'push $VARIABLE' or 'push 0'"},
      {"Read { inputs -1 }\n", "test.nk:1: bad input count '-1'"},
      {"Read { inputs 99999999999 }\n", "test.nk:1: bad input count"},
      {"Read { inputs 0\n file }\n", "test.nk:2: knob 'file' has no value"},
      {"Read { inputs 0 name A }\nRead { inputs 0 name A }\n", "test.nk:2: duplicate node name 'A'"},
      {"Read { inputs 0 }\n}\n", "test.nk:2: unexpected '}'"},
      {"set X [stack 0]\n", "test.nk:1: [stack 0] refers below the bottom"},
      {"Read { inputs 0 }\nset X [frame]\n", "test.nk:2: expected [stack N]"},
      {"Read\n", "test.nk:1: expected '{' after 'Read'"},
      {"{ a b }\n", "test.nk:1: expected a command"},
      {"Read { inputs 0 {x} 1 }\n", "test.nk:1: expected a knob name"},
  };
  for (const BadScript& c : cases) {
    try {
      parse(c.text);
      // Reached only when parse() returns normally. The failure is recorded without leaving the
      // loop, so the remaining cases still run.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ScriptError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << e.what() << "\nwanted: " << c.message;
    }
  }
}

TEST(ScriptReader, MissingFileIsAScriptError) {
  EXPECT_THROW(read_script_file("/nonexistent/dir/x.nk", test_classes), ScriptError);
  // A folder opens as a stream on Linux and would read as an empty script.
  try {
    read_script_file("/tmp", test_classes);
    ADD_FAILURE() << "a folder read as a script";
  } catch (const ScriptError& e) {
    EXPECT_NE(std::string(e.what()).find("/tmp: is a folder, not a script"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace vhost
