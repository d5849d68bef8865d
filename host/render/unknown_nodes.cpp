/*
 * Walks upstream from the render's targets and fails at the first node of an unknown class;
 * unknown nodes the walk never reached become warnings. The `seen` flags are shared by the targets
 * and the final pass, so a branch read by several Writes is walked once.
 */
#include "render/unknown_nodes.h"

namespace vhost {

bool check_unknown_nodes(const ScriptGraph& graph, const std::vector<size_t>& targets,
                         std::vector<std::string>& warnings, std::string& error) {
  const Script& s = graph.script;
  const auto where = [&](size_t i) { return s.file + ":" + std::to_string(s.nodes[i].line) + ": "; };
  std::vector<bool> seen(s.nodes.size(), false);
  for (size_t target : targets) {
    // An explicit stack, because a chain may be kMaxGraphDepth nodes long and recursion would need
    // that much call stack.
    std::vector<size_t> todo{target};
    while (!todo.empty()) {
      const size_t i = todo.back();
      todo.pop_back();
      if (seen[i]) continue;
      seen[i] = true;
      const ScriptNode& n = s.nodes[i];
      if (!n.known) {
        error = where(i) + "unknown node class '" + n.class_name + "' (" + n.name + ", read by " +
                s.nodes[target].name + ")";
        return false;
      }
      // A disabled node passes its first input through and reads nothing else.
      const bool disabled = !graph.nodes[i];
      for (size_t k = 0; k < n.inputs.size() && (!disabled || k == 0); ++k) {
        if (n.inputs[k] >= 0) todo.push_back(static_cast<size_t>(n.inputs[k]));
      }
    }
  }
  for (size_t i = 0; i < s.nodes.size(); ++i) {
    if (!s.nodes[i].known && !seen[i])
      warnings.push_back(where(i) + "unknown node class '" + s.nodes[i].class_name + "' (" + s.nodes[i].name +
                         ", read by no executed Write; ignored)");
  }
  return true;
}

}  // namespace vhost
