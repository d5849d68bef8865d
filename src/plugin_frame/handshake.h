#pragma once
// The vendor handshake: the blob the host's maker issues, handed to the host library's decrypt function.

#include <cstddef>
#include <vector>

namespace velloran {
namespace detail {

// Length of every issued handshake blob.
constexpr std::size_t handshake_blob_size = 1190;

// Linux file name of the host library that exports the decrypt function.
constexpr const char* host_library_name = "libDDImage.so";

struct HandshakeBlob {
  const unsigned char* data = nullptr;
  std::size_t size = 0;  // 0 when the build carries no blob
};

// The blob embedded at build time, or an empty one.
HandshakeBlob embedded_handshake_blob();

// The process-wide copy of the blob, made from `blob` on the first call (thread-safe) and reused after.
const std::vector<unsigned char>& handshake_copy(HandshakeBlob blob);

// Without a blob, false. Otherwise copies it once per process, then looks for `host_library` among the
// libraries already loaded (it is never loaded here) and returns what its "DD_Image_Decrypt" returns for
// (copy, copy length, output, output_size); false when the library or the function is missing. Prints
// nothing.
bool decrypt_handshake(const char* host_library, HandshakeBlob blob, unsigned char* output,
                       std::size_t output_size);

}  // namespace detail
}  // namespace velloran
