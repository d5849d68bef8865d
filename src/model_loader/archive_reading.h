#pragma once
// Reading a TorchScript archive that lives in memory into a module, the one way the plug-in reads its
// networks (the model library's bytes) and the archive checker reads an exported file.

#include <c10/core/Device.h>

#include <cstdint>

namespace torch {
namespace jit {
struct Module;
}  // namespace jit
}  // namespace torch

namespace velloran {
namespace detail {

// Loads the archive in [address, address + size) onto `device` through a MemAdapter, with no file path
// handed to libtorch. The bytes must stay valid while this runs; the module keeps no reference to them.
// Throws what torch::jit::load throws for a damaged archive.
torch::jit::Module read_archive(const unsigned char* address, uint64_t size, const c10::Device& device);

}  // namespace detail
}  // namespace velloran
