// A plug-in built as its own shared library: two node classes registered at load time.
#include "DDImage/Knobs.h"
#include "DDImage/PlanarIop.h"

using namespace DD::Image;

namespace {

// Renders, into red, green and blue, the red channel of split copies 0, 1 and 2 of its input,
// which hold frames t - 1, t and t + 1.
class HostTestSplit : public PlanarIop {
 public:
  explicit HostTestSplit(Node* node) : PlanarIop(node) { inputs(1); }
  const char* Class() const override { return "HostTestSplit"; }
  const char* node_help() const override { return "Reads three frames of its input."; }
  // The 3 here must match the loops in getRequests and renderStripe, which index copies 0 to 2.
  int split_input(int n) const override { return n == 0 ? 3 : 1; }
  const OutputContext& inputContext(int n, int offset, OutputContext& scratch) const override {
    // Copies the whole context first, so only the frame differs. For output frame 10 the offsets
    // 0, 1 and 2 give frames 9, 10 and 11; other inputs keep the output frame.
    scratch = outputContext();
    if (n == 0) scratch.setFrame(outputContext().frame() + (offset - 1));
    return scratch;
  }
  void _validate(bool for_real) override {
    // Takes format and box from the input, then replaces the channels. The other way round, the
    // copy would overwrite the RGB set.
    copy_info();
    info_.channels(Mask_RGB);
  }
  void getRequests(const Box& box, const ChannelSet&, int count, RequestOutput& req) const override {
    // Asks for red from each copy whatever channels are wanted, since red is all that renderStripe
    // reads.
    for (int k = 0; k < 3; ++k) req.request(input(0, k), box, Mask_Red, count);
  }
  bool renderFullPlanes() const override { return true; }
  PackedPreference packedPreference() const override { return ePackedPreferenceUnpacked; }
  void renderStripe(ImagePlane& plane) override {
    for (int k = 0; k < 3; ++k) {
      // Relies on red, green and blue having consecutive channel numbers.
      Channel out = Channel(Chan_Red + k);
      // A negative index means the plane lacks this channel, so the matching frame is not fetched
      // at all.
      if (plane.chanNo(out) < 0) continue;
      // Holds red alone, hence channel index 0 when it is read below.
      ImagePlane src(plane.bounds(), false, Mask_Red);
      input(0, k)->fetchPlane(src);
      for (int y = plane.bounds().y(); y < plane.bounds().t(); ++y)
        for (int x = plane.bounds().x(); x < plane.bounds().r(); ++x)
          plane.writableAt(x, y, plane.chanNo(out)) = src.at(x, y, 0);
    }
  }
  static const Description d;
};

class HostTestNoop : public PlanarIop {
 public:
  explicit HostTestNoop(Node* node) : PlanarIop(node) { inputs(1); }
  const char* Class() const override { return "HostTestNoop"; }
  const char* node_help() const override { return "Passes its input through."; }
  // The input writes straight into the output plane, so no buffer of its own is needed.
  void renderStripe(ImagePlane& plane) override { input0().fetchPlane(plane); }
  static const Description d;
};

Op* build_split(Node* node) {
  return new HostTestSplit(node);
}
Iop* build_noop(Node* node) {
  return new HostTestNoop(node);
}

// These definitions run when the library is loaded and do the registering. Split comes first, and
// the registration test depends on that order.
const Op::Description HostTestSplit::d("HostTestSplit", "Test/HostTestSplit", build_split);
const Op::Description HostTestNoop::d("HostTestNoop", "Test/HostTestNoop", build_noop);

}  // namespace
