// Turns a parsed script into a node graph of the host engine: nodes with their knob values,
// wired inputs, and the project settings of the Root block.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "script/script_reader.h"

class Node;
namespace vhost {
class Engine;
}

namespace vhost {

class PluginLoader;

struct ScriptGraph {
  Script script;
  // Engine node of each script node (same index); nullptr for a node with `disable true`, whose
  // consumers are wired to its input 0 instead.
  std::vector<Node*> nodes;
  std::optional<int> first_frame, last_frame;  // from Root
  std::vector<std::string> warnings;           // "file:line: text", including the reader's
  // Classes no plug-in defines, with where they were looked for (PluginLoader::search_note).
  std::map<std::string, std::string> plugin_search;
};

// The deepest chain of nodes a script may hold; the render thread's stack is sized for it.
constexpr int kMaxGraphDepth = 100000;

// Reads `path` and builds its graph in `engine`, loading plug-ins for unknown classes.
// Unknown knobs of known classes are warnings; everything else that is wrong (syntax, unknown
// class, a bad knob value, an impossible connection, a graph deeper than kMaxGraphDepth) throws
// ScriptError naming file and line.
ScriptGraph load_script_graph(const std::string& path, vhost::Engine& engine, PluginLoader& plugins);
ScriptGraph build_script_graph(Script script, vhost::Engine& engine);

// Knobs that only place or decorate a node in the host's graph editor; ignored without a warning.
bool is_interface_knob(const std::string& name);

}  // namespace vhost
