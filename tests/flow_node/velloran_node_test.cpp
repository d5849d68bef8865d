// The node class through the host engine: panel, panel rules, channels and requests, and whole renders with
// the TorchScript stand-ins in place of the networks.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "DDImage/Channel.h"
#include "DDImage/Knob.h"
#include "DDImage/TextKnobI.h"
#include "flow_node/Velloran.h"
#include "flow_node/frame_cadence.h"
#include "flow_node/write_node_script.h"
#include "plugin_frame/registration.h"
#include "stand_in_networks.h"
#include "test_pattern_source.h"
#include "vhost/Engine.h"

namespace velloran {
namespace {

using namespace DD::Image;

Op* build_pattern(Node* node) {
  return new test::TestPatternSource(node);
}
// These namespace-scope objects register their classes during static initialization, so
// create_node can find them by name in any test.
const Op::Description kFlowNode("Velloran", "Tessarine/Velloran", build_flow_node);
const Op::Description kPattern("VelloranTestPattern", "Test/VelloranTestPattern", build_pattern);

// Flow nodes whose open ends the way the loader's can: flagging the network it loaded as damaged and going
// on with it, or failing outright.
template <bool Throws>
class OpenEndingNode : public Velloran {
 public:
  using Velloran::Velloran;
  // Each instantiation needs its own class name, matching the Description it is registered under
  // below.
  const char* Class() const override { return Throws ? "VelloranOpenThrows" : "VelloranOpenFlags"; }

 protected:
  void _open() override {
    if (Throws) throw std::runtime_error("no network");
    // The network is in place before error() is raised, so the render that follows has something
    // to run.
    flow_model = test::load_stand_in("probe_A.pt");
    flow_model_loaded = true;
    error("%s", "Loaded model is corrupt, please re-install");
  }
};
const Op::Description kOpenFlags("VelloranOpenFlags", "Test/VelloranOpenFlags",
                                 [](Node* n) -> Op* { return new OpenEndingNode<false>(n); });
const Op::Description kOpenThrows("VelloranOpenThrows", "Test/VelloranOpenThrows",
                                  [](Node* n) -> Op* { return new OpenEndingNode<true>(n); });

using KnobList = std::vector<std::pair<std::string, std::string>>;

// A host engine with a test pattern wired into input 0 of a flow node. Ops belong to a frame: at()
// hands out the op of one frame, and a network put there by use_network() serves a later render()
// of that same frame only if both calls name it. node() gives the op behind the panel, which is
// where the knob states are read. The caller's knobs are set after colorspace, so a test can
// override it.
struct Graph {
  vhost::Engine engine;
  Node* source = nullptr;
  Node* flow = nullptr;

  explicit Graph(const KnobList& knobs = KnobList(), const KnobList& source_knobs = KnobList()) {
    source = engine.create_node("VelloranTestPattern", "Pattern1");
    flow = engine.create_node("Velloran", "Velloran1");
    flow->set_input(0, source);
    set(flow, {{"colorspace", "raw"}});
    set(flow, knobs);
    set(source, source_knobs);
  }
  static void set(Node* node, const KnobList& knobs) {
    for (const auto& kv : knobs) {
      std::string error;
      // A refused value is reported with the host's text but does not end the test.
      EXPECT_TRUE(node->set_knob(kv.first, kv.second, &error)) << error;
    }
  }
  Velloran& node() { return *dynamic_cast<Velloran*>(flow->panel_op()); }
  Velloran& at(double frame) {
    Op* op = engine.op_at(flow, frame);
    // Validating first means that callers can read info(), out_channels() and the input state
    // straight away.
    op->validate(true);
    return *dynamic_cast<Velloran*>(op);
  }
  // Puts a stand-in network in place of the one the model library would give.
  void use_network(const char* archive, double frame) {
    Velloran& v = at(frame);
    v.flow_model = test::load_stand_in(archive);
    v.flow_model_loaded = true;
  }
  bool render(double frame, const ChannelSet& channels, ImagePlane& plane, std::string* error) {
    // Starting from an empty plane keeps pixels of an earlier render from passing for the result
    // of this one.
    plane = ImagePlane();
    return engine.render(flow, frame, channels, plane, error);
  }
  bool enabled(const char* knob) { return node().knob(knob)->isEnabled(); }
};

// ---- panel ----

TEST(VelloranPanel, KnobsInPanelOrderWithLabelsFlagsAndDefaults) {
  // Walks the panel in order and compares it with a table, so adding, moving or renaming a knob
  // means changing the table too.
  Graph g;
  Velloran& v = g.node();
  struct Row {
    const char* name;
    const char* label;
    Knob::FlagMask set;    // flags that must be set
    Knob::FlagMask clear;  // flags that must be clear
    const char* value;     // default as script text, nullptr when not a value knob
  };
  const Knob::FlagMask SL = Knob::STARTLINE, ES = Knob::EARLY_STORE, HI = Knob::HIDDEN,
                       DW = Knob::DO_NOT_WRITE;
  const Row rows[] = {
      {"gpuName", "", 0, 0, nullptr},
      {"cuda_deviceid", "CUDA device ID", 0, 0, "0"},
      {"use_gpu", "Use GPU if available", 0, 0, nullptr},
      {"gpu_render_override", "Use --gpu device override", SL, 0, "true"},
      {"image_patches", "", DW, 0, nullptr},
      {"mode", "mode", ES, 0, "motion vectors"},
      {"exposure", "pre exposure", SL, 0, "1"},
      {"gamma", "pre gamma", SL, 0, "1"},
      {"colorspace", "colorspace", HI | SL, 0, nullptr},
      {"process_scale", "process scale", SL, 0, "1"},
      {"variant", "variant", ES, 0, "AAA"},
      {"mixedprecision", "mixed precision", 0, SL, "false"},
      {"separateinferences", "separate inferences", 0, SL, "true"},
      {"pyramid_levels", "pyramid levels", 0, 0, "3"},
      {"recommended_pyramid", " recommended ", 0, 0, nullptr},
      {"pyramid_levels_auto", "auto", 0, SL, "true"},
      {"iterations", "iterations", ES, 0, "4"},
      {"recommended_iterations", " recommended ", 0, 0, nullptr},
      {"iterations_auto", "auto", 0, SL, "true"},
      {"max_size", "max size", 0, 0, "1500"},
      {"overlap", "overlap", 0, 0, "500"},
      {"padding", "padding", 0, 0, "100"},
      {"debug", "debug info", HI | SL, 0, "false"},
      {"debug_patch", "debug patch", HI | SL, 0, "-1"},
      {"forward", "forward", ES | SL, 0, "true"},
      {"backward", "backward", ES | SL, 0, "true"},
      {"framedistance", "max", ES, 0, "64 frames"},
      {"distance", "", 0, SL, nullptr},
      {"create_write", " Create Write node ", SL, 0, nullptr},
      {"matte_process_scale", "process scale", SL, 0, "0.35"},
      {"matte_inpaint", "inpaint region", HI | SL, 0, "true"},
      {"matte_border_padding", "border padding", 0, 0, "32"},
      {"matte_dilation", "matte dilation", SL, 0, "1"},
      {"matte_fill", "fill region", HI | SL, 0, "true"},
      {"matte_network", "improvement network", SL, 0, "true"},
      {"use_bfloat16", "use BFloat16 in mixed precision", SL, 0, "true"},
      {"scale_pixelaspect", "scale U component with pixel aspect", SL, 0, "false"},
  };
  std::vector<Knob*> named;
  for (int i = 0; i < v.knob_count(); ++i) {
    Knob* k = v.knob(i);
    // Tabs and knobs without a name are skipped, so the table lists only the rest.
    if (!k->name().empty() && k->ClassID() != TAB_KNOB) named.push_back(k);
  }
  // This has to stop the test on a mismatch, because the loop below uses one index for both lists.
  ASSERT_EQ(named.size(), std::size(rows));
  for (size_t i = 0; i < named.size(); ++i) {
    const Row& row = rows[i];
    Knob* k = named[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(k->name(), row.name);
    EXPECT_EQ(k->label(), row.label);
    // Only the bits listed in a row are compared. A flag named in neither column may have either
    // state, and a mask of 0 checks nothing.
    EXPECT_EQ(k->flags() & row.set, row.set);
    EXPECT_EQ(k->flags() & row.clear, 0u);
    if (row.value) {
      EXPECT_EQ(g.flow->knob_text(row.name), row.value);
    }
  }
  // The fixed texts of the panel.
  EXPECT_STREQ(v.knob("image_patches")->get_text(), "Image patches: -");
  EXPECT_STREQ(v.knob("distance")->get_text(), " in frame distance");
  const std::string script = v.knob("create_write")->get_text();
  // Comparing with the constant alone would pass whatever the constant holds, so the next checks
  // pin the text itself: a newline at each end and one line with its indentation.
  EXPECT_EQ(script, kCreateWriteScript);
  EXPECT_EQ(script.front(), '\n');
  EXPECT_EQ(script.back(), '\n');
  EXPECT_NE(script.find("\n    write_vlrn[\"first_part\"].setValue(\"rgba\")\n"), std::string::npos);
  EXPECT_EQ(v.knob("max_size")->tooltip(),
            "max size sets the maximum length, in both directions/dimensions, of every image pass/patch. "
            "Measured in "
            "pixels.");
  EXPECT_TRUE(v.knob("recommended_iterations")->tooltip().empty());
  bool version_shown = false;
  for (int i = 0; i < v.knob_count(); ++i) {
    const char* text = v.knob(i)->get_text();
    // Each match overwrites the flag, so it ends up true only when the version text is the very
    // last knob.
    if (text && std::string(text) == "Velloran v3.0.1") version_shown = i == v.knob_count() - 1;
  }
  EXPECT_TRUE(version_shown);
  // Without CUDA the GPU knobs are disabled and use_gpu is off.
  EXPECT_FALSE(v.knob("use_gpu")->isEnabled());
  EXPECT_EQ(g.flow->knob_text("use_gpu"), "false");
}

TEST(VelloranPanel, OpeningThePanelShowsPatchCountAndAppliesTheRules) {
  // Uses an input larger than one patch, so that the patch count depends on max_size.
  Graph g(KnobList(), KnobList{{"width", "1920"}, {"height", "1080"}});
  g.at(1);
  g.flow->show_panel();
  // With max_size at its default of 1500, a width of 1920 needs two patches and a height of 1080
  // fits in one.
  EXPECT_STREQ(g.node().knob("image_patches")->get_text(), "Image patches: 2 (2 x 1)");
  // These states follow from the defaults: both auto switches are on, which locks the values they
  // control, both directions are on, which leaves separateinferences open, and the mode is motion
  // vectors, which has no use for framedistance.
  EXPECT_FALSE(g.enabled("pyramid_levels"));
  EXPECT_FALSE(g.enabled("recommended_pyramid"));
  EXPECT_TRUE(g.enabled("pyramid_levels_auto"));
  EXPECT_FALSE(g.enabled("iterations"));
  EXPECT_FALSE(g.enabled("framedistance"));
  EXPECT_TRUE(g.enabled("separateinferences"));
  // The test leaves overlap at its default of 500, as large as the new max_size, and still expects
  // a finite count of 7 x 4 = 28. The text has to follow the change without the panel being opened
  // again.
  EXPECT_TRUE(g.flow->change_knob("max_size", "500"));
  EXPECT_STREQ(g.node().knob("image_patches")->get_text(), "Image patches: 28 (7 x 4)");
}

TEST(VelloranPanel, ButtonsAndSwitches) {
  Graph g(KnobList(), KnobList{{"width", "3840"}, {"height", "2160"}});
  g.at(1);
  // The recommended pyramid depth depends on the input size: 5 for 3840 x 2160 here, 3 for the 640
  // x 360 graph below.
  g.flow->press("recommended_pyramid");
  EXPECT_EQ(g.flow->knob_text("pyramid_levels"), "5");

  struct Case {
    const char* variant;
    const char* iterations;
  };
  // The order makes every press change the value, from the default 4 to 25, back to 4 and to 25
  // again, so a press that did nothing would be noticed.
  for (const Case& c : {Case{"A", "25"}, Case{"AAA", "4"}, Case{"AA", "25"}}) {
    g.flow->change_knob("variant", c.variant);
    g.flow->press("recommended_iterations");
    EXPECT_EQ(g.flow->knob_text("iterations"), c.iterations) << c.variant;
  }

  Graph small(KnobList(), KnobList{{"width", "640"}, {"height", "360"}});
  small.at(1);
  small.flow->press("recommended_pyramid");
  EXPECT_EQ(small.flow->knob_text("pyramid_levels"), "3");

  // Turning an auto switch off unlocks both the value and the button that fills it in.
  small.flow->change_knob("pyramid_levels_auto", "false");
  EXPECT_TRUE(small.enabled("pyramid_levels"));
  EXPECT_TRUE(small.enabled("recommended_pyramid"));
  small.flow->change_knob("iterations_auto", "false");
  EXPECT_TRUE(small.enabled("iterations"));
  EXPECT_TRUE(small.enabled("recommended_iterations"));
}

TEST(VelloranPanel, ModeDirectionAndVariantRules) {
  Graph g;
  g.flow->set_knob("backward", "false");
  // The mode keeps its value; the call is there to make the panel rules run with backward off.
  // With one direction left there is nothing to separate, so separateinferences is disabled.
  g.flow->change_knob("mode", "motion vectors");
  EXPECT_FALSE(g.enabled("separateinferences"));
  EXPECT_TRUE(g.enabled("forward"));
  g.flow->change_knob("backward", "true");
  EXPECT_TRUE(g.enabled("separateinferences"));
  g.flow->change_knob("mode", "smart vectors");
  // Smart vectors hold both directions in each layer, so the direction switches are locked and the
  // frame distance opens up instead.
  EXPECT_FALSE(g.enabled("forward"));
  EXPECT_FALSE(g.enabled("backward"));
  EXPECT_TRUE(g.enabled("framedistance"));
  EXPECT_TRUE(g.enabled("distance"));

  // "AA" disables the iteration and pyramid knobs; going on to "A" leaves iterations_auto as it was while
  // iterations follows iterations_auto.
  g.flow->change_knob("variant", "AA");
  EXPECT_FALSE(g.enabled("iterations_auto"));
  EXPECT_FALSE(g.enabled("iterations"));
  // Switched off while "AA" has it disabled, so that iterations has a reason to be enabled once
  // the variant is "A".
  g.flow->set_knob("iterations_auto", "false");
  g.flow->change_knob("variant", "A");
  EXPECT_FALSE(g.enabled("iterations_auto"));
  EXPECT_TRUE(g.enabled("iterations"));
  EXPECT_FALSE(g.enabled("pyramid_levels_auto"));
  // "AAA" is the variant that opens both auto switches again, whatever the earlier variants left
  // behind.
  g.flow->change_knob("variant", "AAA");
  EXPECT_TRUE(g.enabled("iterations_auto"));
  EXPECT_TRUE(g.enabled("pyramid_levels_auto"));

  // Only use_gpu and variant make the next open load the flow network again.
  g.node().flow_model = test::load_stand_in("probe_A.pt");
  for (const char* knob : {"variant", "use_gpu", "max_size", "mode"}) {
    // Set anew in each pass, since a knob from an earlier pass may have cleared it.
    g.node().flow_model_loaded = true;
    // Writing back the current text leaves the settings as they are, so the change call itself
    // must clear the flag, not a different value.
    g.flow->change_knob(knob, g.flow->knob_text(knob));
    const bool reloads = std::string(knob) == "variant" || std::string(knob) == "use_gpu";
    EXPECT_EQ(g.node().flow_model_loaded, !reloads) << knob;
  }
}

// ---- channels and requests ----

TEST(VelloranChannels, SplitsContextsAndProducedChannels) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> knobs;
    double frame;
    int splits;
    std::vector<double> frames;  // frames of the requested input-0 copies
    std::vector<int> layers;     // smart-vector layers produced (-1: forward, -2: backward)
  };
  // Motion vectors ask for the frame, the next one and the previous one. Smart vectors use
  // distances 1, 2, 4 and so on up to framedistance: 64 gives 7 layers and 1 + 2 * 7 = 15 splits,
  // 4 gives 3 layers and 7 splits. A distance is due when it divides frame - 1: at frame 7 that is
  // 6, so 1 and 2 are due but 4 is not, while at frame -3 it is -4, so 1, 2 and 4 all are.
  const Case cases[] = {
      {{}, 5, 3, {5, 6, 4}, {-1, -2}},
      {{{"forward", "false"}}, 5, 2, {5, 4}, {-2}},
      {{{"forward", "false"}, {"backward", "false"}}, 5, 1, {5}, {}},
      {{{"mode", "smart vectors"}},
       1,
       15,
       {1, 2, 0, 3, -1, 5, -3, 9, -7, 17, -15, 33, -31, 65, -63},
       {0, 1, 2, 3, 4, 5, 6}},
      {{{"mode", "smart vectors"}}, 2, 15, {2, 3, 1}, {0}},
      {{{"mode", "smart vectors"}}, 7, 15, {7, 8, 6, 9, 5}, {0, 1}},
      {{{"mode", "smart vectors"}, {"framedistance", "4 frames"}},
       -3,
       7,
       {-3, -2, -4, -1, -5, 1, -7},
       {0, 1, 2}},
  };
  for (const Case& c : cases) {
    Graph g(c.knobs);
    Velloran& v = g.at(c.frame);
    SCOPED_TRACE(c.frame);
    // The split count covers every distance up to the limit, whether or not it is due at this
    // frame.
    EXPECT_EQ(v.split_input(0), c.splits);
    EXPECT_EQ(v.split_input(1), 1);
    RequestOutput requests;
    v.getRequests(v.info().box(), ChannelSet(Mask_RGBA), 1, requests);
    // Only due distances are requested, so this can be less than the split count: frame 7 has 15
    // splits but 5 requests. The check must stop the test on a mismatch because the loop indexes
    // both lists.
    ASSERT_EQ(requests.size(), c.frames.size());
    for (size_t i = 0; i < c.frames.size(); ++i) {
      EXPECT_EQ(requests[i].getOp()->outputContext().frame(), c.frames[i]) << i;
      EXPECT_TRUE(requests[i].getChannels().contains(ChannelSet(Mask_RGB)));
    }
    // RGB is expected in every case, even with both directions off; the vector channels come on
    // top.
    ChannelSet expected(Mask_RGB);
    for (int layer : c.layers) {
      if (layer == -1) expected += Mask_MoVecForward;
      if (layer == -2) expected += Mask_MoVecBackward;
      if (layer >= 0) {
        for (const char* ch : {".p_u", ".p_v", ".n_u", ".n_v"}) {
          // Builds full channel names from the layer name and suffix, so each due layer adds four
          // channels, two for each direction.
          expected += getChannel((std::string(smart_vector_layer_name(layer)) + ch).c_str());
        }
      }
    }
    EXPECT_EQ(v.out_channels(), expected);
    // Tested with contains and not for equality, because info may also list channels that the node
    // does not compute, such as the input's alpha.
    EXPECT_TRUE(v.info().channels().contains(expected));
  }
}

TEST(VelloranChannels, MatteInputGetsOneAlphaRequest) {
  Graph g;
  Node* matte = g.engine.create_node("VelloranTestPattern", "Matte1");
  Velloran& alone = g.at(5);
  RequestOutput without;
  alone.getRequests(alone.info().box(), ChannelSet(Mask_RGBA), 1, without);
  // The frame itself and its two neighbours, all from input 0.
  EXPECT_EQ(without.size(), 3u);
  EXPECT_FALSE(alone.matte_connected);
  g.flow->set_input(1, matte);
  // The op is fetched and validated again so that it sees the new connection; the earlier
  // reference is not used after this.
  Velloran& with = g.at(5);
  EXPECT_TRUE(with.matte_connected);
  RequestOutput requests;
  with.getRequests(with.info().box(), ChannelSet(Mask_RGBA), 1, requests);
  ASSERT_EQ(requests.size(), 4u);
  // The matte request comes last, asks for alpha alone and uses the single copy of input 1,
  // whatever channels the caller wanted.
  EXPECT_EQ(requests[3].getChannels(), ChannelSet(Mask_Alpha));
  EXPECT_EQ(requests[3].getOp(), with.input(1, 0));
  char buffer[8];
  EXPECT_STREQ(with.input_label(0, buffer), "img");
  EXPECT_STREQ(with.input_label(1, buffer), "matte");
}

// ---- renders with the stand-in networks ----

constexpr float kTol = 1e-4f;

// The probe stand-ins answer u = red of the second image and v = green of the first, per pixel.
float red(double frame, int x, int y, float shift_x = 0) {
  // Repeats the sampling of the pattern source for a horizontal shift. The vertical shift is not
  // modelled, so red and green fit only graphs with shift_y at 0.
  return test::TestPatternSource::value(0, x - shift_x * frame, y);
}
float green(double frame, int x, int y, float shift_x = 0) {
  return test::TestPatternSource::value(1, x - shift_x * frame, y);
}

TEST(VelloranRender, MotionVectorsPairFramesAndTurnVUp) {
  struct Case {
    const char* forward;
    const char* backward;
    const char* archive;
    const char* variant;
  };
  for (const Case& c : {Case{"true", "true", "probe_A.pt", "A"}, Case{"true", "false", "probe_AA.pt", "AA"},
                        Case{"false", "true", "probe_AAA.pt", "AAA"}}) {
    // Two patches of 40 with an overlap of 6 reach 40 + 40 - 6 = 74 pixels, enough for 64 x 56
    // both ways, so the values below also have to survive being joined from several patches.
    Graph g(KnobList{{"forward", c.forward},
                     {"backward", c.backward},
                     {"variant", c.variant},
                     {"max_size", "40"},
                     {"overlap", "6"},
                     {"pyramid_levels_auto", "false"},
                     {"pyramid_levels", "1"}},
            {{"shift_x", "1.5"},
             {"width", "64"},
             {"height", "56"}});  // 2 x 2 patches of 25 px at least, for "AA"
    g.use_network(c.archive, 5);
    ImagePlane plane;
    std::string error;
    ASSERT_TRUE(g.render(5, ChannelSet(Mask_MoVec), plane, &error)) << error;
    SCOPED_TRACE(c.archive);
    const bool fwd = std::string(c.forward) == "true";
    const bool bwd = std::string(c.backward) == "true";
    // Takes the outermost rows and columns as well as inner ones, since borders are where padding
    // and patch joins would show.
    for (int y : {0, 11, 55}) {
      for (int x : {0, 17, 63}) {
        // Channels are forward u, v, then backward u, v. The probe's u is red of the target frame,
        // 6 or 4, and its v is green of frame 5 in both directions, negated in the output. The
        // shift makes frames 4 and 6 differ, so a swapped pair fails. A direction that is switched
        // off must read 0.
        const float expect[4] = {fwd ? red(6, x, y, 1.5f) : 0.0f, fwd ? -green(5, x, y, 1.5f) : 0.0f,
                                 bwd ? red(4, x, y, 1.5f) : 0.0f, bwd ? -green(5, x, y, 1.5f) : 0.0f};
        for (int ch = 0; ch < 4; ++ch) {
          EXPECT_NEAR(plane.at(x, y, ch), expect[ch], kTol) << x << "," << y << " ch " << ch;
        }
      }
    }
  }
}

TEST(VelloranRender, SmartVectorLayersNegateAndKeepTheirChannelOrder) {
  // Frame 5 is chosen because 5 - 1 = 4 is divisible by 4, which makes the layer of distance 4
  // due.
  Graph g(KnobList{{"mode", "smart vectors"}, {"variant", "A"}, {"framedistance", "4 frames"}},
          {{"first", "1"}});
  g.use_network("probe_A.pt", 5);
  // Layer f04 at frame 5: p = -(flow towards frame 9), n = -(flow towards frame 1).
  ChannelSet layer;
  // getChannel creates a channel that does not exist yet, so the layer can be named here before
  // the node has been validated.
  for (const char* ch : {"smartvector_f04_v01.p_u", "smartvector_f04_v01.p_v", "smartvector_f04_v01.n_u",
                         "smartvector_f04_v01.n_v"}) {
    layer += getChannel(ch);
  }
  ImagePlane plane;
  std::string error;
  ASSERT_TRUE(g.render(5, layer, plane, &error)) << error;
  const Channel p_u = findChannel("smartvector_f04_v01.p_u");
  const Channel p_v = findChannel("smartvector_f04_v01.p_v");
  const Channel n_u = findChannel("smartvector_f04_v01.n_u");
  const Channel n_v = findChannel("smartvector_f04_v01.n_v");
  for (int x : {2, 20, 37}) {
    // chanNo gives the index inside the plane, so the test does not assume an order. The v values
    // come out positive because they are negated twice: once to turn v up, once for the layer.
    EXPECT_NEAR(plane.at(x, 7, plane.chanNo(p_u)), -red(9, x, 7), kTol);
    EXPECT_NEAR(plane.at(x, 7, plane.chanNo(p_v)), green(5, x, 7), kTol);
    EXPECT_NEAR(plane.at(x, 7, plane.chanNo(n_u)), -red(1, x, 7), kTol);
    EXPECT_NEAR(plane.at(x, 7, plane.chanNo(n_v)), green(5, x, 7), kTol);
  }
}

TEST(VelloranRender, PlanesThatAreNotComputedPassThrough) {
  Graph g(KnobList{{"mode", "smart vectors"}, {"variant", "A"}});
  // This network fails whenever it is run, as the failure test below expects, so a render that
  // succeeds shows that it was not called.
  g.use_network("oom_A.pt", 2);
  ImagePlane plane;
  std::string error;
  // rgba, and layer f02 at frame 2 (not due: 2 - 1 is odd), come from the input unchanged.
  ASSERT_TRUE(g.render(2, ChannelSet(Mask_RGBA), plane, &error)) << error;
  EXPECT_NEAR(plane.at(5, 6, 0), red(2, 5, 6), kTol);
  ChannelSet f02;
  for (const char* ch : {".p_u", ".p_v", ".n_u", ".n_v"})
    f02 += getChannel((std::string("smartvector_f02_v01") + ch).c_str());
  ASSERT_TRUE(g.render(2, f02, plane, &error)) << error;
  // The pattern carries no more than RGBA, so a vector layer passed through from it reads 0.
  EXPECT_EQ(plane.at(5, 6, 0), 0.0f);
}

TEST(VelloranRender, FailuresRaiseTheirMessageAndLeaveNothing) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> source_knobs;
    const char* archive;
    const char* message;
  };
  // Rendering frame 5 reads frames 4, 5 and 6. Growing from frame 6 leaves the current box 40 wide
  // and makes the next one 42, while the NaN frame decides whether the current or the backward
  // input is the one reported.
  const Case cases[] = {
      {{{"grow_from", "6"}},
       "probe_A.pt",
       "The node doesn't support dynamically changing format/bbox between frames. Try adding a constant Crop "
       "(with "
       "reformat checked) before the Velloran node to commit to the same constant input format."},
      {{{"nan_frame", "5"}}, "probe_A.pt", "Error allocating the current frame"},
      {{{"nan_frame", "4"}}, "probe_A.pt", "Error allocating the backward frame"},
      {{}, "oom_A.pt", "Error during image patch processing (out of GPU memory)"},
  };
  for (const Case& c : cases) {
    Graph g(KnobList{{"variant", "A"}}, c.source_knobs);
    g.use_network(c.archive, 5);
    ImagePlane plane;
    std::string error;
    // Output printed during a failing render is captured and dropped to keep the test log
    // readable.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(g.render(5, ChannelSet(Mask_MoVec), plane, &error));
    testing::internal::GetCapturedStdout();
    // Looks for the message inside the text, since the host may add to it, as with the node name
    // in front of the warning checked further down.
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

TEST(VelloranRender, UnconnectedImageInputRaisesTheNodeError) {
  Graph g(KnobList{{"variant", "A"}});
  g.flow->set_input(0, nullptr);
  ImagePlane plane;
  std::string error;
  EXPECT_FALSE(g.render(5, ChannelSet(Mask_MoVec), plane, &error));
  EXPECT_NE(error.find("The img input is not connected"), std::string::npos) << error;
}

// An error raised in `_open` is the node's message; the render goes on unless the open threw.
TEST(VelloranRender, ErrorRaisedInOpenShowsButOnlyAThrowingOpenFailsTheRender) {
  for (const bool throws : {false, true}) {
    vhost::Engine engine;
    Node* source = engine.create_node("VelloranTestPattern", "Pattern1");
    // Graph creates the plain node class, so this test wires its own and borrows only the static
    // knob setter.
    Node* flow = engine.create_node(throws ? "VelloranOpenThrows" : "VelloranOpenFlags", "Velloran1");
    ASSERT_NE(flow, nullptr);
    flow->set_input(0, source);
    Graph::set(flow, {{"colorspace", "raw"}, {"variant", "A"}});
    ImagePlane plane;
    std::string error;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Both outputs are captured around the render alone, and the captures are closed before any
    // check so that a failure message still gets printed.
    const bool rendered = engine.render(flow, 5, ChannelSet(Mask_MoVec), plane, &error);
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    if (throws) {
      EXPECT_FALSE(rendered);
      // A throwing open fails the render, and the exception's text must reach the caller.
      EXPECT_NE(error.find("no network"), std::string::npos) << error;
      continue;
    }
    ASSERT_TRUE(rendered) << error;
    const std::vector<vhost::OpMessage> warnings = engine.warnings();
    // An error raised without throwing turns into exactly one warning, prefixed with the node's
    // name, and is also written to stderr.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].text(), "Velloran1: Loaded model is corrupt, please re-install");
    EXPECT_NE(err.find("Loaded model is corrupt, please re-install"), std::string::npos) << err;
    // Shows that the network loaded in the open was really used: forward u at frame 5 is red of
    // frame 6.
    EXPECT_NEAR(plane.at(5, 6, 0), red(6, 5, 6), kTol);
  }
}

TEST(VelloranRender, AbortDuringThePatchLoopWritesNothing) {
  // Patches of at most 16 pixels cut the 40 x 24 input into at least 3 x 2, which leaves work to
  // do after the third report.
  Graph g(KnobList{{"variant", "A"}, {"max_size", "16"}, {"overlap", "0"}});
  g.use_network("probe_A.pt", 5);
  int reports = 0;
  g.engine.set_progress_callback([&](const std::string& node, double) {
    // The name test comes first, so reports of other nodes do not move the counter. Comparing with
    // == calls abort once, however many reports follow.
    if (node == "Velloran1" && ++reports == 3) g.engine.abort();
  });
  ImagePlane plane;
  std::string error;
  EXPECT_FALSE(g.render(5, ChannelSet(Mask_MoVec), plane, &error));
  EXPECT_NE(error.find("aborted"), std::string::npos) << error;
}

TEST(VelloranRender, PixelAspectStretchesUOnlyWhenAsked) {
  for (const char* scale : {"false", "true"}) {
    Graph g(KnobList{{"variant", "A"}, {"scale_pixelaspect", scale}}, {{"pixel_aspect", "2"}});
    g.use_network("probe_A.pt", 5);
    ImagePlane plane;
    std::string error;
    ASSERT_TRUE(g.render(5, ChannelSet(Mask_MoVec), plane, &error)) << error;
    // For a pixel aspect of 2, u doubles when the knob is on and stays as it is when off; v is the
    // same in both passes.
    const float k = std::string(scale) == "true" ? 2.0f : 1.0f;
    EXPECT_NEAR(plane.at(9, 9, 0), k * red(6, 9, 9), kTol);
    EXPECT_NEAR(plane.at(9, 9, 1), -green(5, 9, 9), kTol);
  }
}

}  // namespace
}  // namespace velloran
