/*
 * Turns a parsed script into engine nodes in a fixed order: Root settings, a depth check, node
 * creation with knob values, wiring, and last the removal of disabled nodes. load_script_graph
 * comes before that: it reads the file with a callback that loads plug-ins and reports input
 * counts, then hands the parsed script to build_script_graph. The script's node index is the
 * shared key, so script.nodes, graph.nodes and the disabled flags run in parallel. Fatal problems
 * throw ScriptError through fail(), while tolerable ones collect in graph.warnings.
 */
#include "render/script_graph.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "DDImage/Format.h"
#include "nodes/node_support.h"
#include "render/plugin_loader.h"
#include "vhost/Engine.h"

namespace vhost {
namespace {

[[noreturn]] void fail(const Script& script, int line, const std::string& message) {
  throw ScriptError(script.file + ":" + std::to_string(line) + ": " + message);
}

// Both successful returns store the value and yield true in one expression: for "false" the
// assignment evaluates to false and the negation turns that into success. Other spellings return
// false and leave `out` untouched.
bool parse_bool(const std::string& text, bool& out) {
  if (text == "true" || text == "1") return out = true, true;
  if (text == "false" || text == "0") return !(out = false);
  return false;
}

// The number `text` spells in full, if it is one.
bool parse_number(const std::string& text, double& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use, so "12px" ends early and is refused. It
  // also accepts "inf" and "nan", which the finite test keeps out.
  return end == text.c_str() + text.size() && std::isfinite(out);
}

// A knob with a forced range clamps what it is given: when the stored number is not the script's, the
// script asked for a value outside the range, and the user should see where.
void note_clamped_value(const Script& s, const ScriptNode& sn, const ScriptKnob& knob, const Node& node,
                        std::vector<std::string>& warnings) {
  double wanted = 0, stored = 0;
  const std::string stored_text = node.knob_text(knob.name);
  // Knobs holding text rather than a number drop out here, since there is no distance to measure.
  if (!parse_number(knob.value, wanted) || !parse_number(stored_text, stored)) return;
  // The tolerance is relative above 1 and absolute below it: a wanted 1000 may differ by 0.001, a
  // wanted 0.5 by 0.000001. Without it, rounding in the stored text would be reported as clamping.
  if (std::fabs(wanted - stored) <= 1e-6 * std::max(1.0, std::fabs(wanted))) return;
  warnings.push_back(s.file + ":" + std::to_string(knob.line) + ": " + sn.name + ": knob " + knob.name +
                     ": " + knob.value + " is outside the knob's range, using " + stored_text);
}

// The whole text must be an integer: "10" passes, while "10.5" stops at the dot and "+10" fails
// because from_chars takes no plus sign.
bool parse_frame(const std::string& text, int& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

void apply_root(ScriptGraph& graph, vhost::Engine& engine) {
  for (const ScriptKnob& knob : graph.script.root) {
    if (knob.name == "first_frame" || knob.name == "last_frame") {
      int frame = 0;
      if (!parse_frame(knob.value, frame))
        fail(graph.script, knob.line, "bad " + knob.name + " '" + knob.value + "'");
      (knob.name == "first_frame" ? graph.first_frame : graph.last_frame) = frame;
    } else if (knob.name == "format") {
      DD::Image::Format format;
      std::string error;
      if (!parse_format(knob.value, format, error)) fail(graph.script, knob.line, error);
      engine.set_root_format(format);
    }
  }
  if (graph.first_frame && graph.last_frame && *graph.last_frame < *graph.first_frame)
    fail(graph.script, 1, "Root last_frame is before first_frame");
  if (graph.first_frame || graph.last_frame) {
    // With one bound given, the range shrinks to that single frame: last_frame 20 alone gives 20
    // to 20. The inner 1 is never reached, because one of the two is set here.
    const int first = graph.first_frame.value_or(graph.last_frame.value_or(1));
    engine.set_frame_range(first, graph.last_frame.value_or(first));
  }
}

// Rendering recurses once per node of a chain; refuse graphs deeper than its stack holds.
void check_depth(const Script& script) {
  // depth[i] counts the nodes on the longest chain ending at node i, itself included, so a chain
  // of three gets 1, 2, 3. One forward pass is enough because an input's depth is final before its
  // consumers look at it.
  std::vector<int> depth(script.nodes.size(), 1);
  for (size_t i = 0; i < script.nodes.size(); ++i) {
    for (int input : script.nodes[i].inputs) {
      // The reader connects a node only to nodes made before it.
      if (input >= 0 && size_t(input) < i) depth[i] = std::max(depth[i], depth[size_t(input)] + 1);
    }
    if (depth[i] > kMaxGraphDepth)
      fail(script, script.nodes[i].line,
           script.nodes[i].name + ": the graph is more than " + std::to_string(kMaxGraphDepth) +
               " nodes deep here");
  }
}

}  // namespace

bool is_interface_knob(const std::string& name) {
  static const char* const kNames[] = {
      "xpos",        "ypos",           "selected",          "label",
      "note_font",   "note_font_size", "note_font_color",   "tile_color",
      "gl_color",    "hide_input",     "postage_stamp",     "postage_stamp_frame",
      "help",        "cached",         "dope_sheet",        "icon",
      "indicators",  "bookmark",       "lock_connections",  "autolabel",
      "updateUI",    "panel_dropped",  "onCreate",          "onDestroy",
      "knobChanged", "beforeRender",   "beforeFrameRender", "afterFrameRender",
      "afterRender"};
  for (const char* k : kNames) {
    if (name == k) return true;
  }
  return false;
}

ScriptGraph build_script_graph(Script script, vhost::Engine& engine) {
  ScriptGraph graph;
  graph.script = std::move(script);
  // Bound to the graph's own script, since the parameter has been moved from and must not be read
  // below.
  const Script& s = graph.script;
  graph.warnings = s.warnings;
  apply_root(graph, engine);

  check_depth(s);
  std::vector<bool> disabled(s.nodes.size(), false);
  // Entries of unknown classes stay nullptr from here on; the entries of disabled nodes return to
  // nullptr at the end.
  graph.nodes.assign(s.nodes.size(), nullptr);
  for (size_t i = 0; i < s.nodes.size(); ++i) {
    const ScriptNode& sn = s.nodes[i];
    if (!sn.known) continue;  // no node; a render that reads it fails (unknown_nodes.h)
    std::string error;
    Node* node = engine.create_node(sn.class_name, sn.name, &error);
    if (!node) fail(s, sn.line, error);
    for (const ScriptKnob& knob : sn.knobs) {
      if (is_interface_knob(knob.name)) continue;
      if (knob.name == "disable") {
        bool off = false;
        if (!parse_bool(knob.value, off))
          fail(s, knob.line, sn.name + ": bad value '" + knob.value + "' for disable");
        // Only noted for now: the node still gets its other knobs, so a bad value on a disabled
        // node is an error too.
        disabled[i] = off;
        continue;
      }
      if (!node->has_knob(knob.name)) {
        graph.warnings.push_back(s.file + ":" + std::to_string(knob.line) + ": " + sn.name +
                                 ": unknown knob '" + knob.name + "' of class " + sn.class_name +
                                 " (ignored)");
        continue;
      }
      if (!node->set_knob(knob.name, knob.value, &error)) fail(s, knob.line, error);
      // Has to follow set_knob, because it compares the script's value with what the node stored.
      note_clamped_value(s, sn, knob, *node, graph.warnings);
    }
    graph.nodes[i] = node;
  }

  // A disabled node passes its input 0 through: wire its consumers past it.
  const auto resolve = [&](int index) {
    // Skips a whole run of disabled nodes: if C reads B, B reads A, and both A and B are disabled,
    // C is wired to A's input 0. A result of -1 leaves the input unconnected.
    while (index >= 0 && disabled[index])
      index = s.nodes[index].inputs.empty() ? -1 : s.nodes[index].inputs[0];
    return index;
  };
  // Wired from the last node up: each connection's loop check then finds its source not yet
  // connected, and a chain of n nodes wires in O(n) rather than O(n^2).
  for (size_t i = s.nodes.size(); i-- > 0;) {
    const ScriptNode& sn = s.nodes[i];
    if (!graph.nodes[i]) continue;
    for (size_t k = 0; k < sn.inputs.size(); ++k) {
      const int source = resolve(sn.inputs[k]);
      if (source < 0) continue;
      // A source of an unknown class is passed as nullptr; check_unknown_nodes is what reports
      // such a node when a target reads it.
      if (!graph.nodes[i]->set_input(static_cast<int>(k), graph.nodes[source]))
        fail(s, sn.line,
             sn.name + ": cannot connect input " + std::to_string(k) + " to " + s.nodes[source].name);
    }
  }
  // Deleting waits until the wiring is done. resolve() never returns a disabled node, so no
  // surviving node was connected to one that goes away here.
  for (size_t i = 0; i < s.nodes.size(); ++i) {
    if (disabled[i]) {
      engine.delete_node(graph.nodes[i]);
      graph.nodes[i] = nullptr;
    }
  }
  return graph;
}

ScriptGraph load_script_graph(const std::string& path, vhost::Engine& engine, PluginLoader& plugins) {
  // Minimum input counts come from a probe node of each class, made once in a scratch engine.
  vhost::Engine probe;
  std::map<std::string, int> minimum_inputs;
  // Doubles as a negative cache: a class that was not found is searched for once, however many
  // nodes use it, and its search note ends up in the graph.
  std::map<std::string, std::string> unknown;
  const ClassInputs class_inputs = [&](const std::string& class_name) -> std::optional<int> {
    const auto found = minimum_inputs.find(class_name);
    if (found != minimum_inputs.end()) return found->second;
    if (unknown.count(class_name)) return std::nullopt;
    if (!plugins.ensure_class(class_name)) {
      unknown[class_name] = plugins.search_note(class_name);
      return std::nullopt;
    }
    Node* node = probe.create_node(class_name, "");
    if (!node) return std::nullopt;
    const int n = node->minimum_inputs();
    probe.delete_node(node);
    return minimum_inputs[class_name] = n;
  };
  ScriptGraph graph = build_script_graph(read_script_file(path, class_inputs), engine);
  // Moved only after reading has finished, because class_inputs fills this map by reference.
  graph.plugin_search = std::move(unknown);
  return graph;
}

}  // namespace vhost
