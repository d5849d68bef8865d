// The plain C entry points that the host and the NVIDIA driver look up by name in Velloran.so.

#include "plugin_frame/handshake.h"

#include <cstddef>
#include <cstdint>

#ifndef VELLORAN_VENDOR_ID
#define VELLORAN_VENDOR_ID 0
#endif

#define VELLORAN_EXPORT __attribute__((visibility("default"), used))

extern "C" {

// The identifier the host's maker issued to this plug-in's vendor (a build setting).
VELLORAN_EXPORT int32_t GetVendorID() {
  return static_cast<int32_t>(VELLORAN_VENDOR_ID);
}

// Hands the vendor handshake blob to the host's "DD_Image_Decrypt", which fills `output`.
VELLORAN_EXPORT bool DecryptVendorHandshake(unsigned char* output, std::size_t output_size) {
  return velloran::detail::decrypt_handshake(
      velloran::detail::host_library_name, velloran::detail::embedded_handshake_blob(), output, output_size);
}

// The driver's marker for hybrid-graphics systems: run this process's CUDA work on the NVIDIA GPU.
VELLORAN_EXPORT extern const int32_t NvOptimusEnablementCuda = 1;

}  // extern "C"
