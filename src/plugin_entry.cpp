// Velloran.so's own static initialiser: registers the node types with the host when the module is loaded, in
// the order the host lists them (the flow node first). The host's and the driver's C entry points come from
// the plug-in frame (plugin_frame/exports.cpp).

#include "plugin_frame/registration.h"

namespace {

struct Registrations {
  Registrations() {
    velloran::flow_node_description();
    velloran::warp_node_description();
  }
};

const Registrations registrations;

}  // namespace
