#pragma once
// The network steps of the flow node's open, close and destruction, free of the host: the node error is
// raised through a callback so that the steps can run against any getter table.

#include "model_loader/model_library.h"
#include "model_loader/model_loader.h"

#include <c10/core/Device.h>

#include <functional>

namespace velloran {
namespace detail {

using RaiseError = std::function<void(const char* message)>;

constexpr const char* flow_load_error = "Error loading the optical flow neural network model";
constexpr const char* matte_load_error = "Error loading the matte neural network model";
constexpr const char* corrupt_model_error = "Loaded model is corrupt, please re-install";

// Reads the archive behind `getter` into a module on `device`, straight from memory.
torch::jit::Module load_archive(ModelGetter getter, const c10::Device& device);

// Sets the process-wide TorchScript options the networks run with (no graph optimisation, static fusion).
void apply_torchscript_settings();

// Loads what is not loaded yet (the flow network of `variant`, checked; the matte network) and moves both to
// `device`. A failed load prints its message and the exception text to standard output, raises the message
// through `raise_error` and returns false, leaving that network's flag false. A flow network that fails
// the structure check raises the corrupt-model message and stays loaded. `getters` must be complete.
bool load_networks(const ModelGetters& getters, NetworkSlots slots, int variant, const c10::Device& device,
                   const RaiseError& raise_error);

}  // namespace detail
}  // namespace velloran
