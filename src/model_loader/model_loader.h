#pragma once
// Loading the flow node's two TorchScript networks from the model library VelloranModels.so.
//
// The flow node owns `flow_model`, `matte_model`, `flow_model_loaded` and `matte_model_loaded`; its
// `_open`, `_close` and destructor call the steps below. The model library is loaded once per process
// (from the plug-in's own directory) and never unloaded, so archive bytes stay valid for the process.

#include <c10/core/Device.h>

namespace DD {
namespace Image {
class Op;
}  // namespace Image
}  // namespace DD

namespace torch {
namespace jit {
struct Module;
}  // namespace jit
}  // namespace torch

namespace velloran {

// References to the flow node's members that hold its networks.
struct NetworkSlots {
  torch::jit::Module& flow_model;
  bool& flow_model_loaded;
  torch::jit::Module& matte_model;
  bool& matte_model_loaded;
};

// Loads VelloranModels.so once per process. `plugin_path` is the plug-in file's own path (may be null);
// the library is taken from its directory, or by bare name from the default search when there is none.
// Returns true when the library is loaded (now or earlier); failures go to standard error.
bool load_model_library(const char* plugin_path);

// The network part of the flow node's `_open` (call it after the base _open and the device choice):
// finds and loads the model library, reads the flow network of `variant` (0 "AAA", 1 "AA", 2 "A") when
// `flow_model_loaded` is false and checks its structure, reads the matte network when
// `matte_model_loaded` is false, and moves both to `device`. Load failures raise the node error on
// `node` and leave the flag false so the next open retries; library problems go to standard error only.
// Returns true when both networks are loaded and on `device`.
bool open_networks(DD::Image::Op& node, NetworkSlots slots, int variant, const c10::Device& device);

// The tail of `_close` (after the base _close): hands the CUDA caching allocator's free blocks back to the
// driver. Does nothing on a CPU-only build.
void release_cached_gpu_memory();

// The flow node destructor's steps: moves loaded networks to the CPU and releases cached GPU memory,
// with the "Running destructor" / "Released GPU memory" lines on standard output when `debug` is on.
void release_networks(NetworkSlots slots, bool debug);

}  // namespace velloran
