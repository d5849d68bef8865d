// Script fragments in the host's saved format, as different host versions write them: headers,
// window layouts, layout nodes, user knobs, groups, Tcl commands, expressions and curves.
#include <gtest/gtest.h>

#include <cmath>

#include "script/knob_expression.h"
#include "script/knob_values.h"
#include "script/script_reader.h"

namespace vhost {
namespace {

// Stands in for the host's class lookup and returns the number of inputs a class takes when the
// script does not say. No value means the class is unknown, which is what Group and Blur get in
// these scripts.
std::optional<int> classes(const std::string& name) {
  if (name == "Read" || name == "Constant" || name == "BackdropNode" || name == "StickyNote") return 0;
  if (name == "Write" || name == "Crop" || name == "FrameHold" || name == "Dot" || name == "Viewer") return 1;
  return std::nullopt;
}

// The path matters to the results: its folder resolves relative file names and script-directory
// commands, and its file name opens the error messages.
Script parse(const std::string& text) {
  return read_script_text(text, "/shots/sq010/comp/sh010.nk", classes);
}

// Returns marker text instead of failing, so a missing node or knob shows up in the comparison of
// the calling test.
std::string knob(const Script& s, const std::string& node, const std::string& name) {
  const int i = s.find(node);
  if (i < 0) return "<no node " + node + ">";
  for (const ScriptKnob& k : s.nodes[i].knobs) {
    if (k.name == name) return k.value;
  }
  return "<missing>";
}

// One row of the table: the script, and the node and knob to look at. A value of "<error>" means
// that reading the script must throw.
struct Fragment {
  const char* what;
  const char* text;
  const char* node;
  const char* knob;
  const char* value;  // the value the knob is set to at the first frame
};

// Each fragment is a whole script; its Write1 reads the node under test.
const Fragment kFragments[] = {
    {"Nuke 7 header, file with a padded frame from Tcl",
     "#! C:/Program Files/Nuke7.0v10/Nuke7.0.exe -nx\nversion 7.0 v10\nRoot {\n inputs 0\n name "
     "C:/shots/sh010.nk\n}\nRead {\n inputs 0\n file /plates/sh010.[format %04d [frame]].dpx\n name "
     "Read1\n}\n",
     "Read1", "file", "/plates/sh010.%04d.dpx"},
    {"Nuke 10.5 header, window layout, script-relative path in quotes",
     "#! /usr/local/Nuke10.5v7/libnuke-10.5.7.so -nx\nversion 10.5 v7\ndefine_window_layout_xml {<?xml "
     "version=\"1.0\"?>\n<layout version=\"1.0\">\n <window x=\"0\" y=\"0\">\n  <splitter "
     "orientation=\"1\"/>\n "
     "</window>\n</layout>\n}\nRoot {\n inputs 0\n}\nRead {\n inputs 0\n file \"\\[file dirname \\[value "
     "root.name]]/plates/a.####.exr\"\n name Read1\n}\n",
     "Read1", "file", "/shots/sq010/comp/plates/a.####.exr"},
    {"Nuke 12 header, braced Tcl with a user knob",
     "#! /opt/Nuke12.2v5/libnuke-12.2.5.so -nx\nversion 12.2 v5\nRead {\n inputs 0\n file "
     "{/plates/v[value version]/a.####.exr}\n name Read1\n addUserKnob {20 User}\n addUserKnob {3 version l "
     "Version}\n version 7\n}\n",
     "Read1", "file", "/plates/v7/a.####.exr"},
    {"Nuke 13 header, bare word with a command holding spaces",
     "#! /opt/Nuke13.2v4/libnuke-13.2.4.so -nx\nversion 13.2 v4\nRead {\n inputs 0\n file "
     "/plates/[value name]/a.####.exr\n name Read1\n}\n",
     "Read1", "file", "/plates/Read1/a.####.exr"},
    {"Nuke 14 header, project directory from Python, relative path",
     "#! /opt/Nuke14.0v5/libnuke-14.0.5.so -nx\nversion 14.0 v5\nRoot {\n inputs 0\n project_directory "
     "\"\\[python \\{nuke.script_directory()\\}]\"\n}\nRead {\n inputs 0\n file ../plates/a.####.exr\n name "
     "Read1\n}\n",
     "Read1", "file", "/shots/sq010/plates/a.####.exr"},
    {"Nuke 15 header, expression on a Root knob",
     "#! /usr/local/Nuke15.0v1/nuke -nx\nversion 15.0 v1\nRoot {\n inputs 0\n first_frame 1001\n last_frame "
     "1100\n}\nRead {\n inputs 0\n name Read1\n}\nFrameHold {\n first_frame {{root.first_frame+4}}\n name "
     "FrameHold1\n}\n",
     "FrameHold1", "first_frame", "1005"},
    {"constant curve", "Read {\n inputs 0\n name Read1\n}\nCrop {\n box {{curve 2} 0 8 6}\n name Crop1\n}\n",
     "Crop1", "box", "2 0 8 6"},
    {"curve with an entry this host does not know",
     "Read {\n inputs 0\n name Read1\n}\nCrop {\n box {{curve i x1 0} 0 8 6}\n name Crop1\n}\n", "Crop1",
     "box", "<error>"},
    {"keyed curve and a number in one multi-value knob",
     "Root {\n inputs 0\n first_frame 5\n}\nRead {\n inputs 0\n name Read1\n}\nCrop {\n box {{curve x1 0 x9 "
     "8} 0 8 6}\n name Crop1\n}\n",
     "Crop1", "box", "4 0 8 6"},
    {"reference to another node's knob",
     "Read {\n inputs 0\n first 10\n last 20\n name Plate\n}\nFrameHold {\n first_frame {{Plate.last-2}}\n "
     "name "
     "FrameHold1\n}\n",
     "FrameHold1", "first_frame", "18"},
    {"[expr] and [getenv] of an unset variable",
     "Read {\n inputs 0\n file \"/p/\\[getenv VELLORAN_TEST_NEVER_SET]x\\[expr 2*3+1].exr\"\n name "
     "Read1\n}\n",
     "Read1", "file", "/p/x7.exr"},
    {"label with Tcl stays text",
     "Read {\n inputs 0\n label \"\\[python nuke.thisNode()]\"\n name Read1\n}\n", "Read1", "label",
     "[python nuke.thisNode()]"},
    {"layout nodes keep no knobs",
     "Read {\n inputs 0\n name Read1\n}\nDot {\n name Dot1\n label \"\\[value bogus]\"\n xpos 10\n}\n",
     "Dot1", "label", "<missing>"},
};

// Values are taken at the script's first frame. With first_frame 5, the curve x1 0 x9 8 gives (5 -
// 1) / 8 * 8 = 4, so the box reads 4 0 8 6. A frame command inside a file name becomes a
// placeholder instead: [format %04d [frame]] turns into %04d. The relative path ../plates starts
// from the project directory /shots/sq010/comp and ends up in /shots/sq010/plates.
TEST(SavedScripts, FragmentsOfSeveralHostVersions) {
  for (const Fragment& f : kFragments) {
    SCOPED_TRACE(f.what);
    if (std::string(f.value) == "<error>") {
      EXPECT_THROW(parse(f.text), ScriptError);
      continue;
    }
    try {
      EXPECT_EQ(knob(parse(f.text), f.node, f.knob), f.value);
    } catch (const ScriptError& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

TEST(SavedScripts, LayoutNodesKeepTheirPlaceInTheStackAndGroupsStayWhole) {
  // Each node takes its inputs from the stack and pushes itself. N1 remembers Dot1, Viewer1 then
  // takes Dot1 off, and push $N1 puts it back so that Group1 connects to Dot1 and not to Viewer1.
  // What stands between the group and end_group must not touch this stack, or Write1 would connect
  // to something other than Group1.
  const Script s = parse(R"(Read { inputs 0 name Plate }
Dot { name Dot1 }
set N1 [stack 0]
Viewer { frame_range 1-100 name Viewer1 }
push $N1
Group {
 name Group1
 addUserKnob {20 controls}
}
 Input { inputs 0 name Input1 }
 Blur { size 3 }
 Output { name Output1 }
end_group
Write { file /out/a.####.exr name Write1 }
StickyNote { inputs 0 name Note1 }
)");
  ASSERT_EQ(s.nodes.size(), 6u);  // Plate, Dot1, Viewer1, Group1, Write1, Note1
  EXPECT_EQ(s.nodes[s.find("Viewer1")].inputs, std::vector<int>{s.find("Dot1")});
  const ScriptNode& group = s.nodes[s.find("Group1")];
  // The lookup has no entry for Group, yet the node stays in the list with its input, so the
  // connection through it is not lost.
  EXPECT_FALSE(group.known);
  EXPECT_EQ(group.inputs, std::vector<int>{s.find("Dot1")});
  EXPECT_EQ(s.nodes[s.find("Write1")].inputs, std::vector<int>{s.find("Group1")});
}

TEST(SavedScripts, FrameDependentKnobsAreAnimated) {
  // In the Crop box, K makes the keys that follow step, and L makes them linear. The second and
  // fourth values are constant, but the knob is animated as a whole because two of its values
  // change.
  Script s = parse(R"(Root { inputs 0 first_frame 1 last_frame 20 }
Read { inputs 0 file /p/a.[format %03d [frame]].exr name Read1 }
FrameHold { first_frame {{frame-1}} name Hold }
Crop { box {{curve K x1 0 x5 4 x9 8} 0 {curve x1 0 L x11 10} {max(2, 6)}} name Crop1 }
)");
  // A file name holds a placeholder, not a value per frame.
  EXPECT_EQ(knob(s, "Read1", "file"), "/p/a.%03d.exr");
  // Only Hold and Crop1 count as animated, in script order; the file name of Read1 changes per
  // frame through its placeholder alone.
  ASSERT_EQ(s.animated.size(), 2u);
  const AnimatedKnob hold = s.animated[0], crop = s.animated[1];
  // frame-1 at frame 12 is 11.
  EXPECT_EQ(animated_value(s, hold, 12), "11");
  // Constant keys step; linear keys interpolate; outside the keys the ends hold.
  EXPECT_EQ(animated_value(s, crop, 4), "0 0 3 6");
  // At frame 5 the stepped curve has just reached its key and jumps to 4, while at frame 4 it
  // still held 0. The linear one runs from 0 to 10 over ten frames, so it gives 3 at frame 4 and 4
  // at frame 5. max(2, 6) stays 6.
  EXPECT_EQ(animated_value(s, crop, 5), "4 0 4 6");
  EXPECT_EQ(animated_value(s, crop, 30), "8 0 10 6");
  EXPECT_EQ(animated_value(s, crop, -3), "0 0 0 6");
}

// The message only has to occur somewhere in the error text, so a row may give the full text with
// file and line or just the part that matters.
struct BadValue {
  const char* text;
  const char* message;
};

TEST(SavedScripts, UnsupportedFormsNameTheLineAndSaySo) {
  const BadValue cases[] = {
      {"Read { inputs 0\n name R\n file /p/[python nuke.thisNode().name()].exr\n}\n",
       "sh010.nk:3: R: file: [python nuke.thisNode().name()]: Python is not supported"},
      {"Read { inputs 0\n name R\n file /p/[lindex {a b} 0].exr\n}\n",
       "sh010.nk:3: R: file: [lindex {a b} 0]: the command 'lindex' is not supported"},
      {"Read { inputs 0\n name R\n\n file /p/a.[expr [frame]+1].exr\n}\n",
       "sh010.nk:4: R: file: [expr [frame]+1]: arithmetic on the frame number is not supported in a file "
       "name"},
      {"Read { inputs 0 name R }\nFrameHold {\n first_frame {{R.first}}\n}\n",
       "sh010.nk:3: FrameHold1: first_frame: 'R.first': R has no knob 'first' in the script"},
      {"Read { inputs 0 name R }\nFrameHold {\n first_frame {{parent.first}}\n}\n",
       "references through 'parent' are not supported"},
      {"Read { inputs 0 name R }\nFrameHold {\n first_frame {{curve x1 0 s0 x5 3}}\n}\n",
       "sh010.nk:3: FrameHold1: first_frame: key tangents ('s0') are not supported"},
      {"Read { inputs 0 name R }\nFrameHold {\n first_frame {{frame +}}\n}\n", "missing value in expression"},
      {"Read { inputs 0 name R }\nFrameHold {\n first_frame {{wobble(frame)}}\n}\n",
       "function 'wobble' is not supported"},
      {"Read { inputs 0 name R\n first {{R.last}}\n last {{R.first}}\n}\n",
       "knobs refer to each other in a loop"},
  };
  // ADD_FAILURE is reached only when the script was accepted, since parse would otherwise have
  // thrown.
  for (const BadValue& c : cases) {
    try {
      parse(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ScriptError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.message), std::string::npos) << what << "\nwanted: " << c.message;
    }
  }
}

TEST(KnobExpression, ArithmeticFunctionsAndFrames) {
  struct Case {
    const char* text;
    double frame, expected;
  };
  // Comparisons and logic give 1 or 0, so frame <= 5 && 1 is 0 at frame 6. int cuts towards zero,
  // turning -2.7 into -2 and not -3. Both t and x stand for the frame, so t + x at frame 3 is 6.
  const Case cases[] = {
      {"1+2*3", 1, 7},
      {"(1+2)*3", 1, 9},
      {"-frame/2", 10, -5},
      {"frame % 4", 10, 2},
      {"frame > 5 ? 1 : 0", 6, 1},
      {"frame <= 5 && 1", 6, 0},
      {"!0 || 0", 1, 1},
      {"pow(2, 10)", 1, 1024},
      {"clamp(frame, 2, 4)", 9, 4},
      {"floor(2.7)+ceil(2.2)", 1, 5},
      {"int(-2.7)", 1, -2},
      {"min(3, frame, 9)", 1, 1},
      {"1e3 + .5", 1, 1000.5},
      {"t + x", 3, 6},
  };
  for (const Case& c : cases) {
    ExpressionScope scope;
    scope.frame = c.frame;
    EXPECT_DOUBLE_EQ(evaluate_expression(c.text, scope), c.expected) << c.text;
  }
  ExpressionScope scope;
  // Deep nesting that never closes has to end in an ordinary ExpressionError, and so does text
  // left over after a complete expression, as in 1 2.
  EXPECT_THROW(evaluate_expression(std::string(400, '('), scope), ExpressionError);
  EXPECT_THROW(evaluate_expression("1 2", scope), ExpressionError);
  // Division by zero follows floating-point rules and gives infinity; it does not throw.
  EXPECT_TRUE(std::isinf(evaluate_expression("1/0", scope)));
}

}  // namespace
}  // namespace vhost
