// Plug-in loading and node registration.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "DDImage/Op.h"
#include "DDImage/plugins.h"
#include "vhost/Engine.h"

using namespace DD::Image;

namespace {

// Probes indices from 0 until find() returns null, so the result is the class's place in
// registration order. Descriptions without a name are stepped over, and -1 means the class is not
// registered.
int registration_index(const char* name) {
  for (int i = 0; const Op::Description* d = Op::Description::find(i); ++i)
    if (d->name && std::strcmp(d->name, name) == 0) return i;
  return -1;
}

TEST(Registration, LoadingAPluginRegistersItsClassesInOrderAndPluginFindAnswers) {
  // Holds only as long as nothing earlier in this process has loaded the library.
  EXPECT_EQ(plugin_find("HostTestPlugin"), nullptr);  // neither loaded nor on the path yet
  std::string error;
  ASSERT_TRUE(vhost::load_plugin(HOST_TEST_PLUGIN, &error)) << error;
  ASSERT_TRUE(vhost::load_plugin(HOST_TEST_PLUGIN, &error)) << "a second load is a no-op";

  int split = registration_index("HostTestSplit"), noop = registration_index("HostTestNoop");
  // Both lookups are checked before they are compared, because a missing split at -1 would also
  // pass the less-than test.
  ASSERT_GE(split, 0);
  ASSERT_GE(noop, 0);
  EXPECT_LT(split, noop) << "static initialisers register in definition order";
  EXPECT_STREQ(Op::Description::find("HostTestSplit")->menu, "Test/HostTestSplit");
  EXPECT_TRUE(vhost::Engine::class_exists("HostTestNoop"));

  // The name is accepted with or without its extension, and both spellings must lead to the same
  // file name.
  for (const char* name : {"HostTestPlugin", "HostTestPlugin.so"}) {
    const char* path = plugin_find(name);
    ASSERT_NE(path, nullptr) << name;
    EXPECT_NE(std::string(path).find("/HostTestPlugin.so"), std::string::npos) << path;
    EXPECT_EQ(path[0], '/') << "a full path";
  }

  // Built-in classes of the executable register through the same list.
  EXPECT_TRUE(vhost::Engine::class_exists("FrameRamp"));
  vhost::Engine engine;
  Node* n = engine.create_node("HostTestSplit", "", &error);
  ASSERT_NE(n, nullptr) << error;
  // An empty requested name makes the engine build one from the class name and a number, which is
  // 1 in a new engine.
  EXPECT_EQ(n->name(), "HostTestSplit1");
  EXPECT_STREQ(n->panel_op()->Class(), "HostTestSplit");
}

TEST(Registration, FailuresComeBackAsText) {
  std::string error;
  EXPECT_FALSE(vhost::load_plugin("/nonexistent/Missing.so", &error));
  EXPECT_NE(error.find("/nonexistent/Missing.so"), std::string::npos) << error;

  vhost::Engine engine;
  EXPECT_EQ(engine.create_node("NoSuchClass", "x", &error), nullptr);
  EXPECT_EQ(error, "unknown node class 'NoSuchClass'");
  // The first creation succeeds because this engine is new; the same call repeated then fails on
  // the name alone, which separates this error from the unknown class above.
  ASSERT_NE(engine.create_node("FrameRamp", "Ramp1", &error), nullptr);
  EXPECT_EQ(engine.create_node("FrameRamp", "Ramp1", &error), nullptr);
  EXPECT_EQ(error, "a node named 'Ramp1' exists already");
}

TEST(Registration, PluginFindSearchesThePluginPath) {
  // The first directory does not exist, so the search has to carry on to the second entry, index
  // 1. The path outlives the test, which is why it is emptied at the end.
  vhost::set_plugin_path({"/nonexistent", HOST_TEST_PLUGIN_DIR});
  ASSERT_EQ(getPluginPath().size(), 2u);
  EXPECT_STREQ(plugin_path(1), HOST_TEST_PLUGIN_DIR);
  const char* path = plugin_find("HostTestPlugin");
  ASSERT_NE(path, nullptr);
  EXPECT_NE(std::string(path).find("HostTestPlugin.so"), std::string::npos);
  EXPECT_EQ(plugin_find("NotThere"), nullptr);
  vhost::set_plugin_path({});
}

}  // namespace
