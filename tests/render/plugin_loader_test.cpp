#include <gtest/gtest.h>

#include "DDImage/plugins.h"
#include "render/plugin_loader.h"
#include "vhost/Engine.h"

namespace vhost {
namespace {

// One process, one order: what a class lookup loads stays loaded for the rest of the test.
TEST(PluginLoader, LoadsOnlyTheFilesThatCanDefineTheClass) {
  PluginLoader loader({"/nonexistent/plugins", TEST_PLUGIN_DIR});
  EXPECT_FALSE(vhost::Engine::class_exists("RenderTestPlugin"));

  // An unknown class loads nothing (not Broken.so, not RenderTestPlugin.so) and says where it looked.
  EXPECT_FALSE(loader.ensure_class("NoSuchClass"));
  EXPECT_TRUE(loader.failures().empty());
  EXPECT_FALSE(vhost::Engine::class_exists("RenderTestPlugin"));
  const std::string note = loader.search_note("NoSuchClass");
  EXPECT_NE(note.find("/nonexistent/plugins"), std::string::npos) << note;
  EXPECT_NE(note.find(TEST_PLUGIN_DIR), std::string::npos) << note;
  EXPECT_FALSE(loader.ensure_class("../NoSuchClass"));

  // A file named after the class that is not a plug-in is refused before dlopen.
  EXPECT_FALSE(loader.ensure_class("Broken"));
  ASSERT_EQ(loader.failures().size(), 1u);
  EXPECT_NE(loader.failures()[0].find("Broken.so: not a shared library"), std::string::npos)
      << loader.failures()[0];

  // RenderTestSecond.tcl ("load RenderTestPlugin") names the file that registers the class; that
  // file registers both of its classes.
  EXPECT_TRUE(loader.ensure_class("RenderTestSecond"));
  EXPECT_TRUE(vhost::Engine::class_exists("RenderTestPlugin"));
  EXPECT_TRUE(loader.ensure_class("RenderTestPlugin"));

  // plugin_find answers from the same path, as the flow node's loader needs.
  const char* found = DD::Image::plugin_find("RenderTestPlugin");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::string(found), std::string(TEST_PLUGIN_DIR) + "/RenderTestPlugin.so");
  vhost::Engine engine;
  Node* node = engine.create_node("RenderTestSecond", "");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->minimum_inputs(), 0);
}

TEST(PluginLoader, SearchesTheBuildFolderOnlyFromThatBuild) {
  // The test executable does not run from a folder beside this one.
  EXPECT_EQ(build_plugin_folder(TEST_PLUGIN_DIR), "");
  EXPECT_EQ(build_plugin_folder(""), "");
}

}  // namespace
}  // namespace vhost
