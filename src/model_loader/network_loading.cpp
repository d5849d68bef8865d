/*
 * Reads each network whose flag is still false, then moves it to the requested device, the flow
 * network before the matte network. The flags live in the node, so a later call skips the reading
 * and only repeats the move.
 */
#include "model_loader/network_loading.h"

#include "model_loader/archive_reading.h"
#include "model_loader/structure_check.h"
#include "plugin_frame/stage_guard.h"

#include <torch/script.h>

#include <memory>
#include <string>

namespace velloran {
namespace detail {

namespace {

ModelGetter flow_getter(const ModelGetters& getters, int variant) {
  // Throws the out-of-range message for a variant no archive belongs to.
  return getters.flow(variant_facts(variant).variant);
}

}  // namespace

torch::jit::Module load_archive(ModelGetter getter, const c10::Device& device) {
  uint64_t size = 0;
  // The getter returns the archive's address and writes its byte count through the argument; both
  // are checked before the reader gets them.
  const unsigned char* address = getter(&size);
  check_archive_in_file(address, size);
  return read_archive(address, size, device);
}

void apply_torchscript_settings() {
  torch::jit::setGraphExecutorOptimize(false);
  torch::jit::FusionStrategy strategy = {{torch::jit::FusionBehavior::STATIC, 0}};
  torch::jit::setFusionStrategy(strategy);
}

bool load_networks(const ModelGetters& getters, NetworkSlots slots, int variant, const c10::Device& device,
                   const RaiseError& raise_error) {
  const ErrorReporter report = [&raise_error](const std::string& message) { raise_error(message.c_str()); };
  if (!slots.flow_model_loaded) {
    bool corrupt = false;
    const bool loaded = run_guarded_stage(
        flow_load_error,
        [&] {
          // Looking up the getter inside the guarded stage turns a bad index, such as 3, into a
          // reported load error.
          const ModelGetter getter = flow_getter(getters, variant);
          slots.flow_model = load_archive(getter, device);
          // Set only after the assignment, so an exception while reading leaves the flag false.
          slots.flow_model_loaded = true;
          corrupt = !matches_structure(slots.flow_model, expected_structure(variant));
        },
        report);
    if (!loaded) return false;
    // A mismatch does not stop the call: the matte network still loads, and the next open skips
    // this check because the flag is already true.
    if (corrupt) raise_error(corrupt_model_error);
  }
  slots.flow_model.to(device, /*non_blocking=*/false);

  if (!slots.matte_model_loaded) {
    const bool loaded = run_guarded_stage(
        matte_load_error,
        [&] {
          slots.matte_model = load_archive(getters.masking, device);
          slots.matte_model_loaded = true;
        },
        report);
    if (!loaded) return false;
  }
  slots.matte_model.to(device, /*non_blocking=*/false);
  return true;
}

}  // namespace detail
}  // namespace velloran
