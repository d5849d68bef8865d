/*
 * Opens and releases the flow node's two networks. Opening runs as a chain: find the plug-in's
 * path, load the model library from it, resolve the getters, then hand them with the node's slots
 * to load_networks. A failure in the library steps goes to standard error, while a network failure
 * reaches the node through a callback.
 */
#include "model_loader/model_loader.h"

#include "model_loader/model_library.h"
#include "model_loader/network_loading.h"

#include "DDImage/Op.h"
#include "DDImage/plugins.h"

#include <torch/script.h>
#ifdef VELLORAN_WITH_CUDA
#include <c10/cuda/CUDACachingAllocator.h>
#endif

#include <dlfcn.h>

#include <cstdio>
#include <iostream>

namespace velloran {

namespace {

// The plug-in file this code was loaded from, for when the host cannot name it.
const char* own_file_path() {
  // dladdr finds the shared object that contains this very function, so the lookup does not depend
  // on the plug-in's file name.
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&own_file_path), &info) && info.dli_fname && *info.dli_fname) {
    return info.dli_fname;
  }
  return nullptr;
}

}  // namespace

bool open_networks(DD::Image::Op& node, NetworkSlots slots, int variant, const c10::Device& device) {
  const char* plugin_path = DD::Image::plugin_find(detail::plugin_file_name, nullptr);
  if (!plugin_path) {
    std::fprintf(stderr, "[Velloran] plugin_find(\"%s\") returned null\n", detail::plugin_file_name);
    plugin_path = own_file_path();
  }
  // A failure here is only printed; the handle test that follows decides whether opening goes on.
  if (!load_model_library(plugin_path)) {
    std::fprintf(stderr, "[Velloran] Failed to load %s\n", detail::model_library_file_name);
  }
  if (!detail::model_library_handle()) {
    std::fprintf(stderr, "[Velloran] Failed to resolve one or more model symbols\n");
    return false;
  }
  const detail::ModelGetters getters = detail::resolve_model_getters();
  if (!getters.complete()) {
    std::fprintf(stderr, "[Velloran] Failed to resolve one or more model symbols\n");
    return false;
  }
  detail::apply_torchscript_settings();
  // The "%s" format keeps a percent sign in the message from being read as a conversion.
  return detail::load_networks(getters, slots, variant, device,
                               [&node](const char* message) { node.error("%s", message); });
}

void release_cached_gpu_memory() {
#ifdef VELLORAN_WITH_CUDA
  c10::cuda::CUDACachingAllocator::emptyCache();
#endif
}

void release_networks(NetworkSlots slots, bool debug) {
  if (debug) std::cout << "Running destructor" << std::endl;
  // The move to the CPU must come before the cache is emptied, because emptyCache returns only
  // blocks that no tensor still uses.
  if (slots.flow_model_loaded) slots.flow_model.to(c10::Device(c10::kCPU), /*non_blocking=*/false);
  if (slots.matte_model_loaded) slots.matte_model.to(c10::Device(c10::kCPU), /*non_blocking=*/false);
  release_cached_gpu_memory();
  if (debug) std::cout << "Released GPU memory" << std::endl;
}

}  // namespace velloran
