// Knobs: the making pass, stores into members, script text in and out, knob_changed.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "DDImage/Enumeration_KnobI.h"
#include "DDImage/Knob.h"
#include "DDImage/TextKnobI.h"
#include "test_ops.h"
#include "vhost/Engine.h"

using namespace DD::Image;
using host_test::KnobZoo;

namespace {

// Drives knobs through a node and checks both what the op's members hold and what the node gives
// back as text. set_knob parses script text and stores it into the members, while change_knob and
// press also run knob_changed. Each test starts with a new engine holding one KnobZoo node, so
// defaults such as count 3 can be relied on. node and zoo are plain pointers to what the engine
// made and are never deleted here.
class Knobs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    node = engine.create_node("KnobZoo", "Zoo", &error);
    ASSERT_NE(node, nullptr) << error;
    zoo = dynamic_cast<KnobZoo*>(node->panel_op());
    ASSERT_NE(zoo, nullptr);
  }
  vhost::Engine engine;
  Node* node = nullptr;
  KnobZoo* zoo = nullptr;
};

TEST_F(Knobs, MakingPassRecordsPanelOrderFlagsTooltipsAndRanges) {
  std::vector<std::string> names;
  // knob(i) returns null past the last knob, which ends the loop. Unnamed knobs are counted too,
  // hence the empty strings in the expected list.
  for (int i = 0; Knob* k = zoo->knob(i); ++i) names.push_back(k->name());
  const std::vector<std::string> expected = {
      "",      "status",     "settings",  "count",      "on",
      "",      "",           "amount",    "precise",    "clamped",
      "mode",  "label_text", "layers",    "bump",       "script_button",
      "Extra", "filter",     "transient", "never_saved"};
  EXPECT_EQ(names, expected);

  EXPECT_EQ(zoo->knob("count")->tooltip(), "How many.");
  EXPECT_FALSE(zoo->knob("on")->flag(Knob::STARTLINE));
  EXPECT_TRUE(zoo->knob("mode")->flag(Knob::EARLY_STORE));
  EXPECT_TRUE(zoo->knob("never_saved")->flag(Knob::DO_NOT_WRITE));
  EXPECT_STREQ(zoo->knob("script_button")->get_text(), "\nprint('hi')\n");
  EXPECT_EQ(zoo->knob("bump")->label(), " bump ");
  EXPECT_EQ(dynamic_cast<Text_KnobI*>(zoo->knob("status"))->text(), "idle");
  Enumeration_KnobI* menu = zoo->knob("filter")->enumerationKnob();
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->menu().size(), 11u);
  EXPECT_EQ(menu->getSelectedItemString(), "Keys") << "default comes from the Filter's type";
}

TEST_F(Knobs, ScriptTextIsStoredIntoMembers) {
  struct Case {
    const char* knob;
    const char* text;
    const char* read_back;
  };
  // The cases run in order on one op, so the last case for a knob decides the member checked after
  // the loop. mode takes an entry's text or its index: the final "1" leaves the member at 1 and
  // reads back as second mode.
  const Case cases[] = {
      {"count", "12", "12"},
      {"on", "false", "false"},
      {"on", "1", "true"},
      {"amount", "0.25", "0.25"},
      {"precise", "1e-3", "0.001"},
      {"mode", "third", "third"},
      {"mode", "1", "second mode"},
      {"label_text", "a b", "a b"},
      {"layers", "motion", "motion"},
      {"layers", "rgba.red forward.u", "rgba.red forward.u"},
      {"filter", "Lanczos6", "Lanczos6"},
      {"clamped", "5", "2"},  // forced range clamps
  };
  for (const Case& c : cases) {
    std::string error;
    ASSERT_TRUE(node->set_knob(c.knob, c.text, &error)) << c.knob << ": " << error;
    EXPECT_EQ(node->knob_text(c.knob), c.read_back) << c.knob << " = " << c.text;
  }
  EXPECT_EQ(zoo->count, 12);
  EXPECT_TRUE(zoo->on) << "the last bool case set it on";
  EXPECT_FLOAT_EQ(zoo->amount, 0.25f);
  EXPECT_DOUBLE_EQ(zoo->precise, 0.001);
  EXPECT_EQ(zoo->mode, 1);
  EXPECT_EQ(zoo->label_text, "a b");
  EXPECT_EQ(zoo->layers, ChannelSet(Mask_Red) + Chan_U);
  EXPECT_EQ(zoo->filter.type(), Filter::Lanczos6);
  EXPECT_FLOAT_EQ(zoo->clamped, 2.0f);
  EXPECT_TRUE(zoo->changed.empty()) << "a script load does not call knob_changed";
}

TEST_F(Knobs, BadValuesAreRefusedAndTheOldValueKept) {
  // 2.5 is no whole number, 1e12 does not fit a 32-bit int, and 1e39 is beyond the largest float,
  // about 3.4e38.
  const std::pair<const char*, const char*> bad[] = {
      {"count", "2.5"},          {"count", "1e12"}, {"count", "abc"},   {"amount", "nan"},
      {"amount", "inf"},         {"amount", ""},    {"mode", "fourth"}, {"mode", "7"},
      {"layers", "nosuchlayer"}, {"on", "maybe"},   {"amount", "1e39"}};
  for (const auto& b : bad) {
    std::string before = node->knob_text(b.first), error;
    EXPECT_FALSE(node->set_knob(b.first, b.second, &error)) << b.first << " = '" << b.second << "'";
    // rfind from position 0 can match only at the start, so this tests that the message begins
    // with the node's name.
    EXPECT_EQ(error.rfind("Zoo: ", 0), 0u) << error;
    EXPECT_EQ(node->knob_text(b.first), before);
  }
  std::string error;
  EXPECT_FALSE(node->set_knob("nope", "1", &error));
  EXPECT_EQ(error, "Zoo: no knob named 'nope'");
  EXPECT_EQ(zoo->count, 3);
  EXPECT_FALSE(zoo->knob("count")->set_value(NAN));
}

TEST_F(Knobs, ScriptRoundTripKeepsChangedValuesAndNeverWritesDoNotWrite) {
  EXPECT_TRUE(node->script_knobs().empty()) << "defaults are not written";
  ASSERT_TRUE(node->set_knob("count", "9"));
  ASSERT_TRUE(node->set_knob("mode", "first mode"));
  ASSERT_TRUE(node->set_knob("amount", "0.1"));
  ASSERT_TRUE(node->set_knob("label_text", "with \"quotes\" and {braces}"));
  ASSERT_TRUE(node->set_knob("filter", "Notch"));
  ASSERT_TRUE(node->set_knob("never_saved", "99"));
  ASSERT_TRUE(node->set_knob("transient", "changed text"));

  auto saved = node->script_knobs();
  std::map<std::string, std::string> by_name(saved.begin(), saved.end());
  // Seven knobs were set; never_saved and transient are left out, so five remain. mode counts
  // among them although first mode is index 0, since its default is another entry.
  EXPECT_EQ(by_name.size(), 5u);
  EXPECT_EQ(by_name.count("never_saved"), 0u);
  EXPECT_EQ(by_name.count("transient"), 0u) << "text knobs carry no value";
  EXPECT_EQ(by_name["mode"], "first mode") << "enumerations are saved as entry text";
  EXPECT_EQ(by_name["filter"], "Notch");

  Node* copy = engine.create_node("KnobZoo", "Zoo2");
  for (const auto& kv : saved) ASSERT_TRUE(copy->set_knob(kv.first, kv.second)) << kv.first;
  // Saving the loaded copy must give the same list again, so nothing is lost or altered on the
  // way.
  EXPECT_EQ(copy->script_knobs(), saved);
  auto* zoo2 = dynamic_cast<KnobZoo*>(copy->panel_op());
  EXPECT_EQ(zoo2->count, 9);
  EXPECT_EQ(zoo2->mode, 0);
  EXPECT_FLOAT_EQ(zoo2->amount, 0.1f);
  EXPECT_EQ(zoo2->label_text, "with \"quotes\" and {braces}");
  EXPECT_EQ(zoo2->filter.type(), Filter::Notch);
  // The 99 set on the first node was not saved, so the copy keeps its default.
  EXPECT_EQ(zoo2->never_saved, 7);
}

TEST_F(Knobs, KnobChangedRunsAfterTheStoreWithTheChangedKnob) {
  ASSERT_TRUE(node->change_knob("mode", "first mode"));
  EXPECT_EQ(zoo->changed, std::vector<std::string>{"mode"});
  // The handler reads the member, so the store has to come before knob_changed; otherwise it would
  // still see the old mode.
  EXPECT_FALSE(zoo->knob("amount")->isEnabled()) << "knob_changed saw the stored mode 0";
  ASSERT_TRUE(node->change_knob("mode", "third"));
  EXPECT_TRUE(zoo->knob("amount")->isEnabled());

  ASSERT_TRUE(node->press("bump"));
  EXPECT_EQ(zoo->count, 4) << "set_value from knob_changed reaches the member";
  EXPECT_EQ(node->knob_text("count"), "4");

  // Showing the panel runs knob_changed as well, under the name <showPanel>, and the handler then
  // writes the current count into the status text.
  node->show_panel();
  EXPECT_EQ(zoo->changed.back(), "<showPanel>");
  EXPECT_EQ(node->knob_text("status"), "count is 4");
}

}  // namespace
