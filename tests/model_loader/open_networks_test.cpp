// The flow node's open through the host: the model library is found next to this test program (the
// plug-in's own file when the host cannot name it), or is missing there.

#include "model_loader/model_loader.h"

#include "DDImage/Op.h"
#include "model_loader/model_library.h"
#include "vhost/Engine.h"

#include <gtest/gtest.h>
#include <torch/script.h>

#include <dlfcn.h>

namespace velloran {
namespace {

// The smallest concrete Op that can be constructed: it gives open_networks a node to raise errors
// on, which the tests read back through errorMessage().
class ProbeOp final : public DD::Image::Op {
 public:
  ProbeOp() : Op(nullptr) {}
  const char* Class() const override { return "Probe"; }
  const char* node_help() const override { return ""; }
};

// Holds the state a node keeps between opens. The same object has to be passed to a second open
// for the loaded flags to carry over.
struct Members {
  torch::jit::Module flow_model;
  torch::jit::Module matte_model;
  bool flow_model_loaded = false;
  bool matte_model_loaded = false;
  NetworkSlots slots() { return {flow_model, flow_model_loaded, matte_model, matte_model_loaded}; }
};

struct OpenResult {
  bool ok;
  std::string out, err;
};

OpenResult open(ProbeOp& op, Members& members, int variant) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const bool ok = open_networks(op, members.slots(), variant, c10::Device(c10::kCPU));
  // Braced initialisers are evaluated left to right, so both captures end in a fixed order, and
  // only after the open has finished writing.
  return {ok, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
}

#if VELLORAN_LIBRARY_NEXT_TO_TEST

TEST(OpenNetworks, LoadsFromTheLibraryNextToThePlugin) {
  ProbeOp op;
  Members members;
  const OpenResult first = open(op, members, 2);
  EXPECT_TRUE(first.ok);
  // No plug-in path is set here, so the host lookup fails and says so. That one line is expected
  // even on success, because the search then falls back to this program's own file.
  EXPECT_EQ(first.err, "[Velloran] plugin_find(\"Velloran.so\") returned null\n");
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(op.errorMessage(), "");
  EXPECT_TRUE(members.flow_model_loaded);
  EXPECT_TRUE(members.matte_model_loaded);
  EXPECT_EQ(members.flow_model.attr("tag").toInt(), 3);  // variant "A"

  const OpenResult again = open(op, members, 2);
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(op.errorMessage(), "");
}

TEST(OpenNetworks, TakesTheLibraryFromThePluginFileTheHostNames) {
  // Once a library is loaded, later load calls answer true whatever path they are given. Without
  // forgetting it, a library loaded by an earlier test would be used and the path set below would
  // have no effect.
  detail::forget_model_library_for_tests();
  // The host finds "Velloran.so" on its plug-in path; the model library beside it is the one loaded.
  vhost::set_plugin_path({VELLORAN_HOST_PLUGIN_DIR});
  ProbeOp op;
  Members members;
  const OpenResult result = open(op, members, 1);
  // Reset straight after the open, before a failing assertion can leave the test with the path
  // still set.
  vhost::set_plugin_path({});
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(op.errorMessage(), "");
  EXPECT_EQ(members.flow_model.attr("tag").toInt(), 2);  // variant "AA"
  Dl_info info{};
  // dladdr returns 0 on failure, otherwise it names the file that contains the address. This tells
  // apart two libraries that share a file name and export the same getters.
  ASSERT_NE(dladdr(reinterpret_cast<const void*>(detail::model_getters().AA), &info), 0);
  EXPECT_EQ(std::string(info.dli_fname), VELLORAN_HOST_PLUGIN_DIR "/VelloranModels.so");
  detail::forget_model_library_for_tests();
}

#else

TEST(OpenNetworks, MissingLibraryGivesOnlyStandardErrorLines) {
  ProbeOp op;
  Members members;
  const OpenResult result = open(op, members, 0);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(op.errorMessage(), "") << "a missing library raises no node error";
  EXPECT_FALSE(members.flow_model_loaded);
  EXPECT_FALSE(members.matte_model_loaded);
  const std::string head =
      "[Velloran] plugin_find(\"Velloran.so\") returned null\n[Velloran] Failed to load VelloranModels.so\n"
      "  plugin_path: ";
  // Only the start, the end and the models_path line are compared, since the plug-in path and the
  // dlerror text between them depend on the machine.
  ASSERT_EQ(result.err.rfind(head, 0), 0u) << result.err;
  // The load failure is printed twice: first with its details, as in head, then as a bare line
  // directly before the one about unresolved symbols.
  const std::string tail =
      "[Velloran] Failed to load VelloranModels.so\n[Velloran] Failed to resolve one or more model symbols\n";
  // Keeps the subtraction below from wrapping when the output is shorter than the tail.
  ASSERT_GE(result.err.size(), tail.size());
  EXPECT_EQ(result.err.substr(result.err.size() - tail.size()), tail) << result.err;
  EXPECT_NE(result.err.find("  models_path: " VELLORAN_TEST_DIR "/VelloranModels.so\n  dlerror: "),
            std::string::npos)
      << result.err;
}

#endif

}  // namespace
}  // namespace velloran
