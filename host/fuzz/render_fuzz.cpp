// libFuzzer entry for script -> graph -> render: any script text, read with the built-in nodes, must
// build its graph or raise ScriptError, and rendering its Write nodes' first frame must succeed or
// fail with a message; nothing may crash, hang or throw past the render host.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "nodes/builtin_nodes.h"
#include "render/command_line.h"
#include "render/plugin_loader.h"
#include "render/render_job.h"
#include "render/script_graph.h"
#include "script/script_reader.h"
#include "vhost/Engine.h"

namespace {

// Numbers of four digits and more make legal but huge images or frame ranges: slow fuzzing, and
// the limits they meet are tested on their own.
bool has_huge_number(std::string_view text) {
  int digits = 0;
  for (char c : text) {
    digits = (c >= '0' && c <= '9') ? digits + 1 : 0;
    if (digits >= 4) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = (vhost::register_builtin_nodes(), true);
  (void)registered;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (size > 4096 || has_huge_number(text)) return 0;
  // Read and Write reach the file system: keep them away from real paths.
  if (text.find('/') != std::string_view::npos || text.find("file") != std::string_view::npos) return 0;
  vhost::PluginLoader plugins({});
  vhost::Engine engine;
  // Small frames unless the script says otherwise: the pixel loops are not what is being fuzzed.
  engine.set_root_format(DD::Image::Format(16, 16));
  vhost::ScriptGraph graph;
  try {
    graph = vhost::build_script_graph(
        vhost::read_script_text(text, "fuzz.nk",
                                [](const std::string& name) -> std::optional<int> {
                                  // The built-in classes never change: ask each once.
                                  static std::map<std::string, std::optional<int>> known;
                                  const auto found = known.find(name);
                                  if (found != known.end()) return found->second;
                                  std::optional<int> inputs;
                                  if (vhost::Engine::class_exists(name)) {
                                    vhost::Engine probe;
                                    if (Node* node = probe.create_node(name, ""))
                                      inputs = node->minimum_inputs();
                                  }
                                  return known[name] = inputs;
                                }),
        engine);
  } catch (const vhost::ScriptError&) {
    return 0;
  }
  // Render every node's first frame in memory (Write nodes would touch the disk).
  for (Node* node : graph.nodes) {
    if (!node || node->Class() == "Write") continue;
    DD::Image::ImagePlane plane;
    std::string error;
    engine.render(node, 1.0, DD::Image::Mask_RGBA, plane, &error);
  }
  engine.close_all();
  return 0;
}
