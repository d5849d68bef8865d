// The network steps of the flow node's open, run against fixture archives served from memory.

#include "model_loader/network_loading.h"

#include "model_loader/structure_check.h"

#include "fixture_archives.h"

#include <gtest/gtest.h>
#include <torch/script.h>

#include <string>
#include <vector>

namespace velloran {
namespace {

using testing::kA;
using testing::kAA;
using testing::kAAA;
using testing::kMasking;
using testing::served;

// These indices select the entry in expected_structure and match the first three Slot values, so
// variant, slot and archive line up.
constexpr int kVariantAAA = 0, kVariantAA = 1, kVariantA = 2;

// The flow node's members, and the node errors raised on it.
struct FakeFlowNode {
  torch::jit::Module flow_model;
  torch::jit::Module matte_model;
  bool flow_model_loaded = false;
  bool matte_model_loaded = false;
  std::vector<std::string> errors;

  // Loading works on this node's own members through the slots, which is why the tests can read
  // flags and modules from the node after each open.
  NetworkSlots slots() { return {flow_model, flow_model_loaded, matte_model, matte_model_loaded}; }

  // Errors pile up across opens, since nothing here clears them; a test that wants those of a
  // single open has to clear the list first. Standard output is captured on every call, whether or
  // not the caller asks for it.
  bool open(const detail::ModelGetters& getters, int variant, std::string* console = nullptr) {
    ::testing::internal::CaptureStdout();
    const bool ok = detail::load_networks(getters, slots(), variant, c10::Device(c10::kCPU),
                                          [this](const char* message) { errors.emplace_back(message); });
    // Fetching the text is also what ends the capture, so it must happen even when console is
    // null, or the next open would start a second capture on top of this one.
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (console) *console = out;
    return ok;
  }
};

int64_t tag(const torch::jit::Module& module) {
  return module.attr("tag").toInt();
}

TEST(NetworkLoading, FixturesCarryTheExpectedStructureOfTheirVariant) {
  // Guards the fixtures themselves: libtorch must list their parameters as the check expects.
  const std::pair<int, const char*> cases[] = {
      {kVariantAAA, "AAA.pt"}, {kVariantAA, "AA.pt"}, {kVariantA, "A.pt"}};
  for (const auto& [variant, file] : cases) {
    // The same file fills all four slots, so getters.A serves whichever archive is under test.
    const detail::ModelGetters getters = testing::serve_archives(file, file, file, file);
    const torch::jit::Module module = detail::load_archive(getters.A, c10::Device(c10::kCPU));
    for (int v = 0; v < variant_count; ++v) {
      // Each file is held against every variant, so the check must refuse the wrong structures as
      // well as accept the right one.
      EXPECT_EQ(detail::matches_structure(module, detail::expected_structure(v)), v == variant)
          << file << " as " << v;
    }
  }
}

TEST(NetworkLoading, FirstOpenLoadsBothLaterOpensOnlyMove) {
  const detail::ModelGetters getters = testing::serve_good_archives();
  FakeFlowNode node;
  ASSERT_TRUE(node.open(getters, kVariantAAA));
  EXPECT_TRUE(node.errors.empty());
  EXPECT_TRUE(node.flow_model_loaded);
  EXPECT_TRUE(node.matte_model_loaded);
  EXPECT_EQ(tag(node.flow_model), 1);
  EXPECT_EQ(tag(node.matte_model), 7);

  ASSERT_TRUE(node.open(getters, kVariantAAA));
  ASSERT_TRUE(node.open(getters, kVariantAAA));
  // Three opens but one getter call each: the loaded flags set by the first open make the later
  // ones skip the archives.
  EXPECT_EQ(served(kAAA).calls, 1);
  EXPECT_EQ(served(kMasking).calls, 1);
  EXPECT_TRUE(node.errors.empty());
}

TEST(NetworkLoading, VariantChangedTwiceThenOneOpenLoadsOnlyTheFinalVariant) {
  const detail::ModelGetters getters = testing::serve_good_archives();
  FakeFlowNode node;
  ASSERT_TRUE(node.open(getters, kVariantAAA));
  // The panel clears the flag on every change of variant (or use_gpu); only the open loads.
  node.flow_model_loaded = false;  // AAA -> AA
  node.flow_model_loaded = false;  // AA -> A
  ASSERT_TRUE(node.open(getters, kVariantA));
  EXPECT_EQ(served(kAAA).calls, 1);
  // The variant passed through on the way is never read, because clearing the flag loads nothing
  // by itself.
  EXPECT_EQ(served(kAA).calls, 0);
  EXPECT_EQ(served(kA).calls, 1);
  EXPECT_EQ(served(kMasking).calls, 1);  // the matte network is read once per node
  EXPECT_EQ(tag(node.flow_model), 3);
  EXPECT_TRUE(node.errors.empty());
  const auto flow =
      node.flow_model.forward({torch::ones({1, 3, 8, 8}), torch::ones({1, 3, 8, 8}), torch::tensor(4)});
  // Runs the network as well as reading its tag: every output element must be 3, so the module
  // really was replaced by a working one.
  EXPECT_TRUE(flow.toTensor().eq(3).all().item<bool>());
}

TEST(NetworkLoading, StructureMismatchRaisesCorruptButTheNetworkStaysInUse) {
  for (const char* file : {"A_renamed_100.pt", "A_extra_parameter.pt"}) {
    // The altered file takes the place of the A archive only. Serving again also resets the call
    // counts, so the count of 1 below holds for each file in turn.
    const detail::ModelGetters getters = testing::serve_archives("AAA.pt", "AA.pt", file, "masking.pt");
    FakeFlowNode node;
    std::string console;
    // The open succeeds even though an error is raised: a mismatch is reported but does not count
    // as a failed load.
    EXPECT_TRUE(node.open(getters, kVariantA, &console));
    EXPECT_EQ(node.errors, std::vector<std::string>{"Loaded model is corrupt, please re-install"}) << file;
    EXPECT_EQ(console, "");
    EXPECT_TRUE(node.flow_model_loaded);
    EXPECT_TRUE(node.matte_model_loaded);  // the open goes on after the check
    const auto flow =
        node.flow_model.forward({torch::ones({1, 3, 8, 8}), torch::ones({1, 3, 8, 8}), torch::tensor(4)});
    EXPECT_EQ(flow.toTensor().size(1), 2);

    // Checked once per load: the next open neither reloads nor raises again.
    node.errors.clear();
    EXPECT_TRUE(node.open(getters, kVariantA));
    EXPECT_TRUE(node.errors.empty());
    EXPECT_EQ(served(kA).calls, 1);
  }
}

TEST(NetworkLoading, FlowArchiveThatFailsToLoadIsRetriedAtTheNextOpen) {
  const detail::ModelGetters getters =
      testing::serve_archives("not_an_archive.pt", "AA.pt", "A.pt", "masking.pt");
  FakeFlowNode node;
  for (int open = 1; open <= 2; ++open) {
    std::string console;
    EXPECT_FALSE(node.open(getters, kVariantAAA, &console));
    // One error is added per open and the list is not cleared, so its size equals the number of
    // attempts so far.
    EXPECT_EQ(node.errors.size(), static_cast<size_t>(open));
    EXPECT_EQ(node.errors.back(), "Error loading the optical flow neural network model");
    const std::string head = "Error loading the optical flow neural network model\n";
    // rfind with position 0 can match only at the very start, so this is a starts-with test.
    ASSERT_EQ(console.rfind(head, 0), 0u) << console;
    // An empty exception text would leave just the heading and one more newline, which is
    // head.size() + 1; anything longer means there is a message.
    EXPECT_GT(console.size(), head.size() + 1) << "the exception text is missing";
    EXPECT_EQ(console.back(), '\n');
    EXPECT_FALSE(node.flow_model_loaded);
    EXPECT_FALSE(node.matte_model_loaded) << "the matte network is not touched by a failed flow load";
    // The flag stayed false, so each open asks the getter again: one call after the first, two
    // after the second.
    EXPECT_EQ(served(kAAA).calls, open);
    EXPECT_EQ(served(kMasking).calls, 0);
  }
  // Switching to a variant whose archive is sound recovers the node.
  EXPECT_TRUE(node.open(getters, kVariantA));
  // No flag had to be cleared for the switch, since the failed loads never set it.
  EXPECT_TRUE(node.flow_model_loaded);
  EXPECT_TRUE(node.matte_model_loaded);
}

TEST(NetworkLoading, MatteArchiveThatFailsToLoadKeepsTheFlowNetwork) {
  const detail::ModelGetters getters =
      testing::serve_archives("AAA.pt", "AA.pt", "A.pt", "not_an_archive.pt");
  FakeFlowNode node;
  std::string console;
  EXPECT_FALSE(node.open(getters, kVariantAA, &console));
  EXPECT_EQ(node.errors, std::vector<std::string>{"Error loading the matte neural network model"});
  EXPECT_EQ(console.rfind("Error loading the matte neural network model\n", 0), 0u) << console;
  EXPECT_TRUE(node.flow_model_loaded);
  EXPECT_FALSE(node.matte_model_loaded);
  EXPECT_FALSE(node.open(getters, kVariantAA));
  // After two opens the flow archive has been read once, as its flag was kept, while the matte
  // archive was tried both times.
  EXPECT_EQ(served(kAA).calls, 1);
  EXPECT_EQ(served(kMasking).calls, 2);
}

TEST(NetworkLoading, VariantOutsideTheKnobsEntriesIsALoadError) {
  const detail::ModelGetters getters = testing::serve_good_archives();
  // -1 and 3 lie just outside the valid range 0 to 2. Each value gets a fresh node, so the error
  // list holds exactly one entry.
  for (int variant : {-1, 3, 1000}) {
    FakeFlowNode node;
    std::string console;
    EXPECT_FALSE(node.open(getters, variant, &console));
    EXPECT_EQ(node.errors, std::vector<std::string>{"Error loading the optical flow neural network model"});
    EXPECT_NE(console.find("variant index " + std::to_string(variant)), std::string::npos) << console;
    EXPECT_FALSE(node.flow_model_loaded);
  }
}

TEST(NetworkLoading, ReleaseMovesNetworksToTheCpuWithDebugLines) {
  const detail::ModelGetters getters = testing::serve_good_archives();
  FakeFlowNode node;
  ASSERT_TRUE(node.open(getters, kVariantA));
  // The second pass releases networks that the first has already released, so releasing twice has
  // to work too; only the debug pass may print.
  for (bool debug : {false, true}) {
    ::testing::internal::CaptureStdout();
    release_networks(node.slots(), debug);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              debug ? "Running destructor\nReleased GPU memory\n" : "");
  }
  for (const auto& p : node.flow_model.parameters()) EXPECT_TRUE(p.device().is_cpu());
  // A node that never loaded anything releases without touching its empty modules.
  FakeFlowNode fresh;
  EXPECT_NO_THROW(release_networks(fresh.slots(), false));
}

}  // namespace
}  // namespace velloran
