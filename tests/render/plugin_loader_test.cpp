#include <gtest/gtest.h>

#include "DDImage/plugins.h"
#include "render/plugin_loader.h"
#include "vhost/Engine.h"

namespace vhost {
namespace {

TEST(PluginLoader, FindsClassesByFileNameThenByLoadingThePath) {
  PluginLoader loader({"/nonexistent/plugins", TEST_PLUGIN_DIR});
  EXPECT_FALSE(vhost::Engine::class_exists("RenderTestSecond"));
  // RenderTestPlugin.so is found by the class name and registers both of its classes.
  EXPECT_TRUE(loader.ensure_class("RenderTestPlugin"));
  EXPECT_TRUE(vhost::Engine::class_exists("RenderTestSecond"));
  EXPECT_TRUE(loader.failures().empty());

  // An unknown class loads the whole path once: the broken file is reported, nothing crashes.
  EXPECT_FALSE(loader.ensure_class("NoSuchClass"));
  ASSERT_EQ(loader.failures().size(), 1u);
  EXPECT_NE(loader.failures()[0].find("Broken.so"), std::string::npos) << loader.failures()[0];
  EXPECT_FALSE(loader.ensure_class("../NoSuchClass"));

  // plugin_find answers from the same path, as the flow node's loader needs.
  const char* found = DD::Image::plugin_find("RenderTestPlugin");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::string(found), std::string(TEST_PLUGIN_DIR) + "/RenderTestPlugin.so");
  vhost::Engine engine;
  Node* node = engine.create_node("RenderTestSecond", "");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->minimum_inputs(), 0);
}

}  // namespace
}  // namespace vhost
