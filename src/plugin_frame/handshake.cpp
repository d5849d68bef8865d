#include "plugin_frame/handshake.h"

#include <dlfcn.h>

extern "C" {
// Defined by the generated handshake_blob.S; the size is 0 when the build has no blob.
extern const unsigned char velloran_handshake_blob[];
extern const unsigned int velloran_handshake_blob_size;
}

namespace velloran {
namespace detail {

namespace {

using DecryptFunction = bool (*)(const unsigned char* blob, std::size_t blob_size, unsigned char* output,
                                 std::size_t output_size);

}  // namespace

HandshakeBlob embedded_handshake_blob() {
  HandshakeBlob blob;
  if (velloran_handshake_blob_size == 0) return blob;
  blob.data = velloran_handshake_blob;
  blob.size = velloran_handshake_blob_size;
  return blob;
}

const std::vector<unsigned char>& handshake_copy(HandshakeBlob blob) {
  static const std::vector<unsigned char> copy(blob.data, blob.data + blob.size);
  return copy;
}

bool decrypt_handshake(const char* host_library, HandshakeBlob blob, unsigned char* output,
                       std::size_t output_size) {
  if (blob.size == 0) return false;
  const std::vector<unsigned char>& copy = handshake_copy(blob);

  // RTLD_NOLOAD only finds a library that is already in the process.
  void* host = dlopen(host_library, RTLD_LAZY | RTLD_NOLOAD);
  if (!host) {
    dlerror();
    return false;
  }
  const auto decrypt = reinterpret_cast<DecryptFunction>(dlsym(host, "DD_Image_Decrypt"));
  if (!decrypt) {
    dlerror();
    dlclose(host);
    return false;
  }
  const bool result = decrypt(copy.data(), copy.size(), output, output_size);
  // Drops only the reference the lookup took; the host keeps its library loaded.
  dlclose(host);
  return result;
}

}  // namespace detail
}  // namespace velloran
