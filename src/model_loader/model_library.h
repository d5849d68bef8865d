#pragma once
// Process-wide access to the model library VelloranModels.so: loading it once, resolving its getters.

#include <cstdint>
#include <string>

#include "model_loader/variant_table.h"

namespace velloran {
namespace detail {

// Type of the model library's exports: stores the archive length through `size` when it is not null and
// returns the archive's first byte.
using ModelGetter = const unsigned char* (*)(uint64_t* size);

// The four getters, in the order the loader resolves them.
struct ModelGetters {
  ModelGetter AAA = nullptr;
  ModelGetter AA = nullptr;
  ModelGetter A = nullptr;
  ModelGetter masking = nullptr;

  bool complete() const { return AAA && AA && A && masking; }
  // The getter of a flow variant's archive.
  ModelGetter flow(FlowVariant variant) const {
    switch (variant) {
      case FlowVariant::AAA:
        return AAA;
      case FlowVariant::AA:
        return AA;
      case FlowVariant::A:
        return A;
    }
    return nullptr;
  }
};

constexpr const char* plugin_file_name = "Velloran.so";
constexpr const char* model_library_file_name = "VelloranModels.so";

// The path the model library is loaded from, next to `plugin_path`: its directory plus "/" (unless the
// directory already ends in one) plus the library's file name; the bare file name when the plug-in path is
// null, empty or holds no directory (then the dynamic loader's default search applies).
std::string model_library_path(const char* plugin_path);

// The loaded library's handle, or null before the first successful load.
void* model_library_handle();

// Resolves the four getters from the loaded library into the process-wide table and returns a copy.
// Each missing one prints "[Velloran] dlsym failed for <name> (<dlerror text>)" to standard error.
ModelGetters resolve_model_getters();

// Throws when the shared object that holds the `size` bytes at `address` no longer has them in its file (the
// library was cut short or replaced on disk after it was loaded): its pages would raise SIGBUS when read.
// Bytes outside any loaded object's file (an archive in the heap) are not checked.
void check_archive_in_file(const unsigned char* address, uint64_t size);

// The process-wide getters as last resolved.
ModelGetters model_getters();

// Forgets the loaded library (without unloading it) so a test can load another one; never used by the
// plug-in.
void forget_model_library_for_tests();

}  // namespace detail
}  // namespace velloran
