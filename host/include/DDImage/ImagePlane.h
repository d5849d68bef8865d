// A float image plane with copy-on-write storage.
//
// Layout (strides in floats): packed: colStride = nComps, rowStride = w * nComps, chanStride = 1;
// unpacked: colStride = 1, rowStride = w, chanStride = w * h. Row 0 is the bottom row (y = box.y()).
// Copies share the buffer; writable(), writableAt() and makeWritable() detach a shared buffer
// before handing out write access, so writing never changes another plane's pixels.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "DDImage/ImagePlaneDescriptor.h"

namespace DD {
namespace Image {

class ImagePlane : public ImagePlaneDescriptor {
 public:
  ImagePlane();
  explicit ImagePlane(const Box& bounds);  // unpacked rgba
  ImagePlane(const Box& bounds, bool packed, const ChannelSet& mask);
  ImagePlane(const Box& bounds, bool packed, const ChannelSet& mask, int nComps);
  ImagePlane(const ImagePlaneDescriptor& d);
  ImagePlane(const ImagePlane&) = default;
  ImagePlane& operator=(const ImagePlane&) = default;

  // Allocates the buffer (zero-filled) if there is none and makes it unique.
  void makeWritable(size_t alignment = 0);
  // Detaches a buffer shared with other planes (copies it).
  void makeUnique();
  bool isWritable() const;
  // Write access (allocates / detaches as makeWritable does).
  float* writable();
  // Read access; nullptr before anything was allocated or fetched into the plane.
  const float* readable() const;
  bool allocated() const { return static_cast<bool>(data_); }
  bool shared() const { return data_ && data_.use_count() > 1; }

  // Component index of channel z in this plane, -1 when absent.
  int chanNo(Channel z) const;
  // Pixel (x, y) in absolute coordinates, component z (chanNo index).
  const float& at(int x, int y, int z) const { return readable()[offset(x, y, z)]; }
  float& writableAt(int x, int y, int z) { return writable()[offset(x, y, z)]; }

  int colStride() const { return packed_ ? ncomps_ : 1; }
  int rowStride() const { return packed_ ? bounds_.w() * ncomps_ : bounds_.w(); }
  int chanStride() const { return packed_ ? 1 : bounds_.w() * bounds_.h(); }
  size_t offset(int x, int y, int z) const {
    return size_t(y - bounds_.y()) * rowStride() + size_t(x - bounds_.x()) * colStride() +
           size_t(z) * chanStride();
  }

  // Copies the pixels of the common box and common channels from `other`, whatever its layout.
  // With the same shape and forceDeep false, shares other's buffer instead.
  void copyIntersectionFrom(const ImagePlane& other, bool forceDeep = false);
  void fillChannel(Channel z, float value);
  void fillChannelThreadSafe(Channel z, float value) { fillChannel(z, value); }
  // Sets every value to 0.
  void clear();
  // Bytes held by the buffer.
  size_t usage() const;
  // Number of floats of the buffer: w * h * nComps.
  size_t size() const { return size_t(bounds_.area()) * size_t(ncomps_ > 0 ? ncomps_ : 0); }

 private:
  void allocate();
  std::shared_ptr<std::vector<float>> data_;
};

}  // namespace Image
}  // namespace DD
