/*
 * Evaluates a script's animated knobs for one frame and sets them on the live nodes, stopping at
 * the first failure with the earlier knobs already changed.
 */
#include "render/animated_knobs.h"

#include "script/knob_values.h"
#include "vhost/Node.h"

namespace vhost {

bool apply_animated_knobs(const ScriptGraph& graph, double frame, std::string& error) {
  const Script& script = graph.script;
  for (const AnimatedKnob& a : script.animated) {
    // One index serves both graph.nodes and script.nodes, so the two lists must keep the same
    // order.
    Node* node = a.node < static_cast<int>(graph.nodes.size()) ? graph.nodes[a.node] : nullptr;
    if (!node) continue;  // disabled or unknown: nothing reads it
    const ScriptKnob& knob = script.nodes[a.node].knobs[a.knob];
    if (!node->has_knob(knob.name)) continue;
    try {
      const std::string value = animated_value(script, a, frame);
      std::string why;
      if (!node->set_knob(knob.name, value, &why)) {
        error = script.file + ":" + std::to_string(knob.line) + ": " + why;
        return false;
      }
    } catch (const ScriptError& e) {
      // The exception's text is passed on as it is, with no file and line added.
      error = e.what();
      return false;
    }
  }
  return true;
}

}  // namespace vhost
