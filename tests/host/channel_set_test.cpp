// Channels and channel sets: the table, set operations and the text form.
#include <gtest/gtest.h>

#include <sstream>

#include "DDImage/ChannelSet.h"

using namespace DD::Image;

namespace {

// Checks the channel table, which maps names such as rgba.red to numbers and back, and the sets
// built from those numbers: text form, set arithmetic, iteration order and grouping into planes.
// getChannel adds a name it does not know, and the table is shared by the whole process, so each
// test that creates channels uses layer names of its own. Numbers of created channels depend on
// the order of creation, so tests compare with the Channel values they got back, not with
// literals.
ChannelSet named(std::initializer_list<const char*> names) {
  ChannelSet s;
  for (const char* n : names) s += getChannel(n);
  return s;
}

TEST(Channels, BuiltInNumbersNamesAndCreationOnFirstUse) {
  const std::pair<Channel, const char*> builtins[] = {
      {Chan_Red, "rgba.red"},         {Chan_Alpha, "rgba.alpha"}, {Chan_Z, "depth.Z"},
      {Chan_U, "forward.u"},          {Chan_V, "forward.v"},      {Chan_Backward_U, "backward.u"},
      {Chan_Backward_V, "backward.v"}};
  for (const auto& b : builtins) {
    EXPECT_STREQ(getName(b.first), b.second);
    EXPECT_EQ(getChannel(b.second), b.first);
  }
  EXPECT_EQ(int(Chan_U), 6);
  EXPECT_EQ(int(Chan_Backward_V), 9);
  EXPECT_EQ(getChannel("alpha"), Chan_Alpha);

  // This must run before the first getChannel of the name: a miss comes back as Chan_Black, and
  // afterwards the name would be found.
  EXPECT_EQ(findChannel("chtest_a.x"), Chan_Black) << "lookup does not create";
  Channel a = getChannel("chtest_a.x");
  Channel b = getChannel("chtest_a.y");
  EXPECT_GE(int(a), int(Chan_Unused));
  EXPECT_EQ(int(b), int(a) + 1) << "numbers follow creation order";
  EXPECT_EQ(getChannel("chtest_a.x"), a) << "the second lookup finds the same channel";
  EXPECT_STREQ(getName(a), "chtest_a.x");
  EXPECT_STREQ(getLayerName(b), "chtest_a");
  std::ostringstream o;
  o << a;
  EXPECT_EQ(o.str(), "chtest_a.x");
  EXPECT_EQ(getName(Channel(100000)), nullptr);
}

TEST(Channels, TextFormNamesWholeLayersAndTheMotionPlane) {
  ChannelSet sv = named({"smartvector_f04_v01.p_u", "smartvector_f04_v01.p_v", "smartvector_f04_v01.n_u",
                         "smartvector_f04_v01.n_v"});
  // A layer's name stands for it only when every known channel of the layer is in the set. Taking
  // n_v out of the four smartvector channels therefore lists the other three one by one, and
  // forward.u with backward.u is not shortened to motion.
  const std::pair<ChannelSet, const char*> cases[] = {
      {ChannelSet(), "none"},
      {ChannelSet(Mask_All), "all"},
      {ChannelSet(Mask_RGBA), "rgba"},
      {ChannelSet(Mask_RGB), "rgb"},
      {ChannelSet(Mask_MoVec), "motion"},
      {ChannelSet(Mask_MoVecForward), "forward"},
      {ChannelSet(Mask_MoVecBackward), "backward"},
      {ChannelSet(Chan_Red) + Chan_Alpha, "rgba.red rgba.alpha"},
      {ChannelSet(Mask_RGBA) + Mask_MoVec, "rgba motion"},
      {ChannelSet(Chan_U) + Chan_Backward_U, "forward.u backward.u"},
      {ChannelSet(Mask_Z), "depth"},
      {sv, "smartvector_f04_v01"},
      {sv - getChannel("smartvector_f04_v01.n_v"),
       "smartvector_f04_v01.p_u smartvector_f04_v01.p_v smartvector_f04_v01.n_u"},
      {ChannelSet(Mask_RGB) + sv, "rgb smartvector_f04_v01"},
  };
  for (const auto& c : cases) {
    std::ostringstream o;
    o << c.first;
    EXPECT_EQ(o.str(), c.second);
    EXPECT_EQ(c.first.text(), c.second);
  }
}

TEST(Channels, SetOperationsAndIterationOrder) {
  ChannelSet s(Mask_RGB);
  s += Chan_Backward_U;
  s += ChannelSet(Mask_Alpha);
  EXPECT_EQ(s.size(), 5u);
  std::vector<int> order;
  for (Channel z : s) order.push_back(int(z));
  // Red, green, blue, alpha and backward.u are 1, 2, 3, 4 and 8; alpha was added last but is
  // visited before 8, as iteration goes by number.
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 8}));
  std::vector<int> via_macro;
  foreach (z, s) via_macro.push_back(int(z));
  EXPECT_EQ(via_macro, order);
  EXPECT_EQ(s.first(), Chan_Red);
  EXPECT_EQ(s.last(), Chan_Backward_U);
  EXPECT_EQ(s.previous(Chan_Backward_U), Chan_Alpha);

  EXPECT_TRUE(s.contains(Mask_RGBA));
  EXPECT_FALSE(s.contains(Mask_MoVecBackward));
  EXPECT_EQ(s.intersection(Mask_MoVec), ChannelSet(Chan_Backward_U));
  EXPECT_EQ(s - Mask_RGBA, ChannelSet(Chan_Backward_U));
  // {1, 2, 3, 4, 8} plus 9, less 1 to 4, leaves 8 and 9, the whole backward layer.
  EXPECT_EQ((s + Chan_Backward_V) - Mask_RGBA, ChannelSet(Mask_MoVecBackward));
  ChannelSet t(s);
  t &= Mask_Green;
  EXPECT_EQ(t, ChannelSet(Chan_Green));
  t -= Chan_Green;
  EXPECT_TRUE(t.empty());
  EXPECT_FALSE(t);

  Channel late = getChannel("chtest_late.x");
  ChannelSet all(Mask_All);
  EXPECT_TRUE(all.contains(late)) << "an all-set holds channels created after it";
  EXPECT_TRUE(all.contains(s));
  EXPECT_EQ(all.intersection(s), s);

  Channel big = getChannel("chtest_far.z");
  ChannelSet far(big);
  far += Chan_Red;
  EXPECT_EQ(far.last(), big);
  EXPECT_EQ(far.next(Chan_Red), big);
}

TEST(Channels, PlaneGroupingOfTheHost) {
  EXPECT_EQ(planeOf(Chan_Green), ChannelSet(Mask_RGBA));
  EXPECT_EQ(planeOf(Chan_Backward_V), ChannelSet(Mask_MoVec));
  // Both channels have to exist before planeOf is called, since a layer grows as its names are
  // created.
  Channel pu = getChannel("smartvector_f08_v01.p_u");
  Channel nv = getChannel("smartvector_f08_v01.n_v");
  EXPECT_EQ(planeOf(pu), ChannelSet(pu) + nv) << "all channels of the layer known so far";
}

}  // namespace
