// The flow node's shape towards the host: construction, inputs and their frame offsets, produced channels,
// requests upstream, and the open/close steps that load and release the networks.
#include "DDImage/Knob.h"
#include "flow_node/Velloran.h"
#include "flow_node/frame_cadence.h"
#include "flow_node/output_channels.h"
#include "flow_node/patch_grid.h"
#include "model_loader/model_loader.h"
#include "plugin_frame/compute_device.h"
#include "plugin_frame/panel_knobs.h"
#include "plugin_frame/registration.h"

namespace velloran {

using namespace DD::Image;

Velloran::Velloran(Node* node) : PlanarIop(node) {
  inputs(2);
  refresh_gpu_report(*this, NodeKind::flow, ReportCaller::constructor);
}

// The networks are released here and not in `_close`, which is not handed the network slots.
Velloran::~Velloran() {
  release_networks(NetworkSlots{flow_model, flow_model_loaded, matte_model, matte_model_loaded}, debug);
}

const char* Velloran::input_label(int n, char*) const {
  return n == 0 ? "img" : "matte";
}

// The image input is split into one op per frame needed, while the matte is read at a single
// frame. A mode value other than 1 counts as motion vectors.
int Velloran::split_input(int n) const {
  if (n != 0) return 1;
  return image_split_count(static_cast<FlowMode>(mode == 1 ? 1 : 0), forward, backward, framedistance);
}

// Starts from a copy of this node's own context, so only the frame changes. The input number is
// ignored: the shift follows from the split offset alone.
const OutputContext& Velloran::inputContext(int, int offset, OutputContext& scratch) const {
  scratch = outputContext();
  const double delta = split_frame_delta(static_cast<FlowMode>(mode == 1 ? 1 : 0), forward, backward, offset);
  scratch.setFrame(static_cast<float>(scratch.frame()) + static_cast<float>(delta));
  return scratch;
}

const OutputContext* Velloran::inputUIContext(int, OutputContext& scratch) const {
  scratch = outputContext();
  return &scratch;
}

void Velloran::_validate(bool for_real) {
  // Without a wired image the host hands input 0 a black stand-in; vectors computed from it would be
  // silent garbage.
  if (!node_input(0)) {
    error("%s", "The img input is not connected: there is no image to compute vectors from");
    return;
  }
  copy_info();
  const Format& f = format();
  // The format's box need not start at 0, so the size is a difference: edges at 10 and 1930 give a
  // width of 1920.
  format_width = f.r() - f.x();
  format_height = f.t() - f.y();
  pixel_aspect = static_cast<float>(f.pixel_aspect());
  // An unconnected input still has a (black) op behind it; only a wired node counts as a matte.
  matte_connected = node_input(1) != nullptr;
  // `copy_info` deals with input 0 only, so the matte has to be validated separately.
  if (matte_connected) input(1, 0)->validate(true);
  first_frame = info_.first_frame();
  set_knob_text(*this, "image_patches",
                image_patches_text(format_width, format_height, process_scale, max_size, overlap));
  const ChannelSet produced = produced_channels(*this, static_cast<int>(outputContext().frame()));
  set_out_channels(produced);
  // Adds the produced channels to those copied from the image input instead of replacing them.
  info_.turn_on(produced);
}

void Velloran::getRequests(const Box& box, const ChannelSet& channels, int count,
                           RequestOutput& requests) const {
  // The network reads RGB even when the host asks only for vector channels.
  ChannelSet image_channels = channels;
  image_channels += Mask_RGB;
  // Depends on `first_frame`, which `_validate` stores, so validation has to come first. The count
  // is worked out for the current frame and can therefore differ from the one in `split_input`.
  const int splits =
      requested_split_count(static_cast<FlowMode>(mode == 1 ? 1 : 0), forward, backward, framedistance,
                            static_cast<int>(outputContext().frame()), first_frame);
  for (int offset = 0; offset < splits; ++offset)
    requests.request(input(0, offset), box, image_channels, count);
  // Only the matte's alpha is requested, whatever channels the host asked for.
  if (matte_connected) requests.request(input(1, 0), box, ChannelSet(Mask_Alpha), count);
}

void Velloran::_open() {
  PlanarIop::_open();
  // The device is chosen before the networks are opened because `open_networks` takes it as an
  // argument.
  const c10::Device device = choose_compute_device(*this, DeviceCaller::flow_open);
  open_networks(*this, NetworkSlots{flow_model, flow_model_loaded, matte_model, matte_model_loaded}, variant,
                device);
}

void Velloran::_close() {
  PlanarIop::_close();
  release_cached_gpu_memory();
}

DD::Image::Op* build_flow_node(Node* node) {
  return new Velloran(node);
}

const DD::Image::Op::Description& flow_node_description() {
  // Being a function-local static, the description is constructed once, on the first call, and the
  // returned reference stays valid afterwards.
  static const DD::Image::Op::Description description("Velloran", "Tessarine/Velloran", build_flow_node);
  return description;
}

}  // namespace velloran
