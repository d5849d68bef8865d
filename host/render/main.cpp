// velloran-render: renders the Write nodes of a saved script without the host application.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "nodes/builtin_nodes.h"
#include "render/colour_knobs.h"
#include "render/command_line.h"
#include "render/gpu_check.h"
#include "render/huge_pages.h"
#include "render/interrupts.h"
#include "render/plugin_loader.h"
#include "render/render_job.h"
#include "render/script_graph.h"
#include "render/torch_threads.h"
#include "render/version_info.h"
#include "vhost/Engine.h"

#ifndef VELLORAN_PLUGIN_DIR
#define VELLORAN_PLUGIN_DIR ""
#endif

namespace {

const char* kHelp =
    "\n"
    "Renders the Write nodes of a saved script (.nk).\n"
    "  -x                  execute (accepted for compatibility; always on)\n"
    "  -F RANGES           frames: 1-10, 1-10x2, 1-4,8-10 (repeatable; default: the script's range)\n"
    "  -X W1[,W2]          execute only these Write nodes\n"
    "  --gpu [N]           allow the GPU for this render, device N (default 0)\n"
    "  --threads N, -m N   CPU threads for tensor work (default: the CPUs this process may use)\n"
    "  --plugin-path DIR   search DIR for plug-ins first (repeatable; also $VELLORAN_PLUGIN_PATH)\n"
    "  --cont              go on with the other frames after a failed one (exit status stays 1)\n"
    "  --quiet, --verbose  errors only / more detail\n"
    "  --version           versions of the render host, the plug-in and its model archives\n"
    "Exit status: 0 all frames written, 1 render error, 2 bad command line or script, 130 / 143 stopped by "
    "SIGINT / SIGTERM.\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace vhost;
  reexec_with_render_environment(argv);
  // Until set_interrupt_target below names an engine, a signal removes the temporary files and
  // ends the process at once.
  install_interrupt_handlers();
  RenderOptions options;
  try {
    options = parse_command_line(argc, argv);
  } catch (const UsageError& e) {
    // A bad command line gets the short usage text on stderr; the long help goes to stdout, and
    // only on request.
    std::fprintf(stderr, "velloran-render: error: %s\n%s", e.what(), usage_text());
    return kExitUsage;
  }
  if (options.help) {
    std::printf("%s%s", usage_text(), kHelp);
    return kExitOk;
  }
  if (options.version) {
    // Builds the same search path as the loader below, so the versions reported come from the
    // folders a render would search.
    std::printf("%s",
                version_text(plugin_search_path(options.plugin_paths, std::getenv("VELLORAN_PLUGIN_PATH"),
                                                build_plugin_folder(VELLORAN_PLUGIN_DIR)))
                    .c_str());
    return kExitOk;
  }

  // The plug-in reads the batch-render GPU choice from this variable, as the host's start-up
  // script would set it from --gpu.
  if (options.gpu) setenv("TESSARINE_NUKE_GPU_INDEX", std::to_string(*options.gpu).c_str(), 1);
  // Must come before the graph is loaded: ensure_class looks for a plug-in file only for a class
  // that is not yet registered.
  register_builtin_nodes();
  PluginLoader plugins(plugin_search_path(options.plugin_paths, std::getenv("VELLORAN_PLUGIN_PATH"),
                                          build_plugin_folder(VELLORAN_PLUGIN_DIR)));
  // Locals are destroyed in reverse order, so the graph goes before the engine it was loaded with,
  // and the loader outlives both.
  vhost::Engine engine;
  ScriptGraph graph;
  try {
    graph = load_script_graph(options.script, engine, plugins);
  } catch (const ScriptError& e) {
    std::fprintf(stderr, "velloran-render: error: %s\n", e.what());
    // A plug-in that failed to load may be why a class is unknown, so its reason follows the
    // script's error.
    for (const std::string& failure : plugins.failures())
      std::fprintf(stderr, "velloran-render: plug-in not loaded: %s\n", failure.c_str());
    return kExitUsage;
  }
  if (std::string error; !set_up_colour(graph.script, error)) {
    std::fprintf(stderr, "velloran-render: error: %s\n", error.c_str());
    return kExitUsage;
  }
  // A count of 0 or less falls back to the number of CPUs available.
  const int threads = options.threads > 0 ? options.threads : available_cpus();
  const bool torch = set_tensor_threads(threads);
  if (torch && options.verbosity == Verbosity::Verbose)
    std::fprintf(stderr, "velloran-render: %d tensor threads\n", threads);
  if (options.verbosity != Verbosity::Quiet) {
    for (const std::string& w : graph.warnings)
      std::fprintf(stderr, "velloran-render: warning: %s\n", w.c_str());
  }
  if (options.gpu && options.verbosity != Verbosity::Quiet) {
    bool known = false;
    // The call fills `known` before the right-hand side reads it. The warning needs a definite no;
    // when the answer is not known, nothing is printed.
    if (!cuda_available(known) && known)
      std::fprintf(stderr,
                   "velloran-render: warning: --gpu: no CUDA device is available to this libtorch; "
                   "rendering on the CPU\n");
  }
  if (options.verbosity == Verbosity::Verbose) {
    for (const std::string& p : vhost::loaded_plugins())
      std::fprintf(stderr, "velloran-render: plug-in %s\n", p.c_str());
  }

  // Only stdout decides between the redrawn bar and plain lines, so redirecting stderr alone keeps
  // the bar.
  RenderJob job(engine, graph, options, stdout, stderr, isatty(fileno(stdout)) != 0);
#ifdef VELLORAN_RENDER_TEST_HOOKS
  if (const char* n = std::getenv("VELLORAN_RENDER_ABORT_AFTER_PROGRESS"))
    job.abort_after_progress(std::atoll(n));
#endif
  set_interrupt_target(&engine);
  const int status = job.run();
  // Cleared before the engine is destroyed, so that a later signal cannot abort an engine that is
  // gone; it ends the process instead.
  set_interrupt_target(nullptr);
  // Only an aborted render takes the signal's status: SIGTERM, 15, gives 143. A render that
  // finished in spite of a late signal keeps its own status.
  return exit_status_after_interrupt(status, kExitAborted);
}
