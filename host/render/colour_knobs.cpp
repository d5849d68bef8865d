/*
 * Configures colour management from the script's root knobs, then tries each known Read and Write
 * colour space against it; the order matters because names resolve against the chosen
 * configuration.
 */
#include "render/colour_knobs.h"

#include "nodes/colour_management.h"

namespace vhost {

bool set_up_colour(const Script& script, std::string& error) {
  RootKnobs root;
  // Stays at 1 when the root names no configuration; otherwise the last matching knob gives the
  // line.
  int root_line = 1;
  for (const ScriptKnob& k : script.root) {
    root.emplace_back(k.name, k.value);
    if (k.name == "OCIO_config" || k.name == "customOCIOConfigPath") root_line = k.line;
  }
  if (std::string why; !configure_colour_management(root, why)) {
    error = script.file + ":" + std::to_string(root_line) + ": " + why;
    return false;
  }
  for (const ScriptNode& node : script.nodes) {
    if (!node.known || (node.class_name != "Read" && node.class_name != "Write")) continue;
    for (const ScriptKnob& k : node.knobs) {
      if (k.name != "colorspace") continue;
      std::string space, why;
      // Only success matters here; the resolved name is discarded.
      if (!resolve_colour_space(k.value, "linear", space, why)) {
        error = script.file + ":" + std::to_string(k.line) + ": " + node.name + ": " + why;
        return false;
      }
    }
  }
  return true;
}

}  // namespace vhost
