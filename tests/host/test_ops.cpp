/*
 * Implements the ops that the host tests render and inspect, and registers them as built-in
 * classes. The static descriptions at the end tie each class name to a build function, through
 * which the host creates ops by name. Knobs store into public members, which validation and
 * rendering then read. Several ops also record what the host did to them, either in their own
 * members or in one counter set shared by the LifeProbe objects, so tests can check calls as well
 * as pixels.
 */
#include "test_ops.h"

#include <sstream>
#include <stdexcept>

#include "DDImage/Row.h"
#include "DDImage/TextKnobI.h"

using namespace DD::Image;

namespace host_test {

void FrameRamp::knobs(Knob_Callback f) {
  Int_knob(f, &width, "width");
  Int_knob(f, &height, "height");
  Float_knob(f, &offset, "offset");
  Bool_knob(f, &packed, "packed");
  Bool_knob(f, &any_layout, "any_layout");
}

void FrameRamp::_validate(bool) {
  // Starts from a fresh info, so nothing from an earlier validation at another size stays behind.
  info_ = IopInfo();
  info_.format(Format(width, height));
  info_.full_size_format(Format(width, height));
  // The right and top edges are exclusive: the default 8 x 4 image has x from 0 to 7 and y from 0
  // to 3.
  info_.setBox(Box(0, 0, width, height));
  info_.channels(ChannelSet(Mask_RGBA) + Mask_MoVec);
  info_.setFirstLastFrame(1, 100);
}

void FrameRamp::renderStripe(ImagePlane& plane) {
  // Layout and channels are noted before any pixel is written, one entry per call. The lists are
  // not cleared here, so they grow over renders.
  planes_packed.push_back(plane.packed());
  std::ostringstream t;
  t << plane.channels();
  planes_text.push_back(t.str());
  const double frame = outputContext().frame();
  const Box& b = plane.bounds();
  float* data = plane.writable();
  // Addressing through the three strides lets one loop fill packed and unpacked planes alike.
  // Coordinates are taken relative to the bounds because the data starts at their corner, while
  // the value uses absolute x and y, so stripes join up. At frame 5 with offset 0, pixel (2, 1) of
  // channel z gets 5012 + 100 z.
  for (Channel z : plane.channels()) {
    int c = plane.chanNo(z);
    for (int y = b.y(); y < b.t(); ++y)
      for (int x = b.x(); x < b.r(); ++x)
        data[(y - b.y()) * plane.rowStride() + (x - b.x()) * plane.colStride() + c * plane.chanStride()] =
            ramp_value(frame, offset, x, y, int(z));
  }
}

LifeCounts& life_counts() {
  // Created on first use and shared by all probes. The counts add up across objects and tests
  // until someone resets them.
  static LifeCounts c;
  return c;
}

LifeProbe::LifeProbe(Node* node) : PlanarIop(node) {
  inputs(1);
  ++life_counts().constructed;
}
LifeProbe::~LifeProbe() {
  ++life_counts().destroyed;
}

void LifeProbe::knobs(Knob_Callback f) {
  Float_knob(f, &gain, "gain");
  // The position in this list is the number stored in fail and compared below, so the order must
  // stay as it is. The null entry ends the list.
  static const char* const fails[] = {"none", "validate", "render", "throw", nullptr};
  Enumeration_knob(f, &fail, fails, "fail");
}

void LifeProbe::_validate(bool) {
  ++life_counts().validates;
  copy_info();
  if (fail == 1) error("cannot validate at frame %g", outputContext().frame());
}

void LifeProbe::_open() {
  ++life_counts().opens;
}
void LifeProbe::_close() {
  ++life_counts().closes;
}

void LifeProbe::renderStripe(ImagePlane& plane) {
  ++life_counts().renders;
  // Recorded ahead of the failure branches, so frames whose render fails are listed too.
  frames_rendered.push_back(outputContext().frame());
  if (fail == 2) {
    error("render failed");
    return;
  }
  if (fail == 3) throw std::runtime_error("exception from renderStripe");
  // Bounds, layout and channels match the output plane, so both buffers line up element by element
  // and a single flat index is enough.
  ImagePlane in(plane.bounds(), plane.packed(), plane.channels());
  input0().fetchPlane(in);
  const float* src = in.readable();
  float* dst = plane.writable();
  for (size_t i = 0; i < plane.size(); ++i) dst[i] = src[i] * gain;
}

void RowAdd::engine(int y, int x, int r, ChannelMask m, Row& row) {
  Row in(x, r);
  in.get(input0(), y, x, r, m);
  for (Channel z : m) {
    const float* src = in[z];
    float* dst = row.writable(z);
    for (int i = x; i < r; ++i) dst[i] = src[i] + add;
  }
}

// Fills the caller's scratch and returns it, so the reference does not point at a local. At frame
// 6 copies() gives 6 % 4 + 1 = 3, and the copies stand at frames 6, 5 and 4.
const OutputContext& VarSplit::inputContext(int, int k, OutputContext& scratch) const {
  scratch = outputContext();
  scratch.setFrame(outputContext().frame() - k);
  return scratch;
}

void VarSplit::getRequests(const Box& box, const ChannelSet& channels, int count, RequestOutput& req) const {
  // The loop bound has to agree with the one in renderStripe, so that each copy fetched there was
  // requested here.
  for (int k = 0; k < copies(); ++k) req.request(input(0, k), box, channels, count);
}

void VarSplit::renderStripe(ImagePlane& plane) {
  // The loop below adds to the plane, so it has to start from zero.
  plane.clear();
  for (int k = 0; k < copies(); ++k) {
    ImagePlane in(plane.bounds(), plane.packed(), plane.channels());
    input(0, k)->fetchPlane(in);
    float* dst = plane.writable();
    for (size_t i = 0; i < plane.size(); ++i) dst[i] += in.readable()[i];
  }
}

// Order matters: Tooltip, SetRange, SetFlags and ClearFlags act on the knob declared just before
// them. DO_NOT_WRITE therefore applies to never_saved and not to transient.
void KnobZoo::knobs(Knob_Callback f) {
  Text_knob(f, "static text");
  Named_Text_knob(f, "status", "idle");
  BeginClosedGroup(f, "settings", "Settings");
  Int_knob(f, &count, "count", "count");
  Tooltip(f, "How many.");
  Bool_knob(f, &on, "on", "on");
  ClearFlags(f, Knob::STARTLINE);
  EndGroup(f);
  Divider(f);
  Float_knob(f, &amount, "amount");
  SetRange(f, 0.0, 4.0);
  Double_knob(f, &precise, "precise");
  Float_knob(f, &clamped, IRange(0.0, 2.0, true), "clamped");
  static const char* const modes[] = {"first mode", "second mode", "third", nullptr};
  Enumeration_knob(f, &mode, modes, "mode");
  SetFlags(f, Knob::EARLY_STORE);
  String_knob(f, &label_text, "label_text");
  ChannelMask_knob(f, &layers, "layers");
  Button(f, "bump", " bump ");
  PyScript_knob(f, "\nprint('hi')\n", "script_button", " run ");
  Tab_knob(f, "Extra");
  filter.knobs(f);
  Named_Text_knob(f, "transient", "not saved");
  Int_knob(f, &never_saved, "never_saved");
  SetFlags(f, Knob::DO_NOT_WRITE);
}

int KnobZoo::knob_changed(Knob* k) {
  // Logged before any branch, so unhandled knobs appear as well. showPanel is recognised by its
  // address and gets a marker in place of its name.
  changed.push_back(k == &Knob::showPanel ? std::string("<showPanel>") : k->name());
  if (k->is("mode")) {
    // Only the first entry, index 0, disables amount.
    knob("amount")->enable(mode != 0);
    return 1;
  }
  if (k->is("bump")) {
    knob("count")->set_value(count + 1);
    return 1;
  }
  if (k == &Knob::showPanel) {
    std::string t = "count is " + std::to_string(count);
    dynamic_cast<Text_KnobI*>(knob("status"))->text(t);
    return 1;
  }
  return PlanarIop::knob_changed(k);
}

namespace {
Iop* build_ramp(Node* n) {
  return new FrameRamp(n);
}
Iop* build_life(Node* n) {
  return new LifeProbe(n);
}
Iop* build_zoo(Node* n) {
  return new KnobZoo(n);
}
Iop* build_row(Node* n) {
  return new RowAdd(n);
}
Iop* build_var(Node* n) {
  return new VarSplit(n);
}
}  // namespace

// Objects in one source file are initialised from top to bottom, so these classes register in the
// order written.
static const Op::Description ramp_d("FrameRamp", "Test/FrameRamp", build_ramp);
static const Op::Description life_d("LifeProbe", "Test/LifeProbe", build_life);
static const Op::Description zoo_d("KnobZoo", "Test/KnobZoo", build_zoo);
static const Op::Description row_d("RowAdd", "Test/RowAdd", build_row);
static const Op::Description var_d("VarSplit", "Test/VarSplit", build_var);

}  // namespace host_test
