/* The exports of VelloranModels.so: each getter hands out the address and length of one embedded
   TorchScript archive. The bytes live in the library's read-only data for as long as it stays loaded. */

#include <stdint.h>

#define VELLORAN_EXPORT __attribute__((visibility("default")))

#define VELLORAN_GETTER(name)                                                \
  extern const unsigned char velloran_archive_##name[];                      \
  extern const uint32_t velloran_archive_##name##_size;                      \
  VELLORAN_EXPORT const unsigned char* pm_get_model_##name(uint64_t* size) { \
    if (size) *size = (uint64_t)velloran_archive_##name##_size;              \
    return velloran_archive_##name;                                          \
  }

VELLORAN_GETTER(A)
VELLORAN_GETTER(AA)
VELLORAN_GETTER(AAA)
VELLORAN_GETTER(masking)
