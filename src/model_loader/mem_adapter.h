#pragma once
// Read adapter over a TorchScript archive that lives in memory (the model library's read-only data).

#include <caffe2/serialize/read_adapter_interface.h>

#include <cstddef>
#include <cstdint>

namespace velloran {

// Reads from [address, address + length). The bytes are not owned and must outlive every read; the
// model library's archives do, since that library is never unloaded.
class MemAdapter final : public caffe2::serialize::ReadAdapterInterface {
 public:
  MemAdapter(const void* address, uint64_t length)
      : address_(static_cast<const unsigned char*>(address)), length_(length) {}

  size_t size() const override;

  // Copies min(n, length - pos) bytes from address + pos into buf and returns that count; 0 when pos is
  // at or past the end. `what` only names the record for libtorch's messages and is ignored.
  size_t read(uint64_t pos, void* buf, size_t n, const char* what = "") const override;

 private:
  const unsigned char* address_;
  uint64_t length_;
};

}  // namespace velloran
