// Registers the two node types with the host when Velloran.so is loaded: "Velloran" first, then
// "VelloranWarp". A node whose build function is not linked into this build is not registered, so the
// host never lists a node that cannot be created.

#include "plugin_frame/registration.h"

#include "DDImage/Op.h"

#include <memory>

namespace velloran {

// Weak references: the node folders provide the definitions.
__attribute__((weak)) DD::Image::Op* build_flow_node(Node* node);
__attribute__((weak)) DD::Image::Op* build_warp_node(Node* node);

namespace {

std::unique_ptr<DD::Image::Op::Description> describe(const char* name, const char* menu,
                                                     DD::Image::Op* (*build)(Node*)) {
  if (!build) return nullptr;
  return std::make_unique<DD::Image::Op::Description>(name, menu, build);
}

// Built in this order at load and destroyed in reverse order at unload.
struct Registrations {
  std::unique_ptr<DD::Image::Op::Description> flow =
      describe("Velloran", "Tessarine/Velloran", &build_flow_node);
  std::unique_ptr<DD::Image::Op::Description> warp =
      describe("VelloranWarp", "Transform/VelloranWarp", &build_warp_node);

  ~Registrations() {
    warp.reset();
    flow.reset();
  }
};

const Registrations registrations;

}  // namespace

}  // namespace velloran
