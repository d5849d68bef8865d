// Write: writes its input's channels to one file per frame. The render loop drives it in two steps
// so that nothing is written when any node upstream failed or the render was aborted:
// render_image() pulls the pixels, the loop checks errors and the abort flag, write_image() writes.
#pragma once

#include <string>

#include "DDImage/PlanarIop.h"
#include "nodes/file_metadata.h"
#include "nodes/image_file.h"

namespace vhost {

class WriteNode : public DD::Image::PlanarIop {
 public:
  explicit WriteNode(Node* node);
  const char* Class() const override { return "Write"; }
  const char* node_help() const override;
  int minimum_inputs() const override { return 1; }
  int maximum_inputs() const override { return 1; }
  void knobs(DD::Image::Knob_Callback f) override;
  void getRequests(const DD::Image::Box& box, const DD::Image::ChannelSet& channels, int count,
                   DD::Image::RequestOutput& out) const override;

  // The frame range the Write limits itself to (use_limit), or false when it has none.
  bool frame_limit(int& first, int& last) const;

  // Pulls this frame's channels from the input over its bounding box (validate and open first).
  // Returns false with `error` set when the knobs or the input cannot give an image.
  bool render_image(ImageData& image, std::string& error);

  // The output path of this frame and the options from the knobs.
  std::string output_path() const;
  bool write_options(WriteOptions& options, std::string& error) const;

  // Writes `image` atomically to output_path(). Returns false with `error` set on failure.
  bool write_image(const ImageData& image, std::string& error) const;

 protected:
  void _validate(bool for_real) override;
  void renderStripe(DD::Image::ImagePlane& plane) override;

 private:
  std::string file_type_text() const;
  FileMetadata output_metadata(const FileMetadata& input) const;

  std::string file_;
  int file_type_ = 0;
  std::string channels_ = "rgb";
  int datatype_ = 0;
  int compression_ = 1;
  int interleave_ = 0;
  std::string first_part_ = "none";
  bool full_layer_names_ = false;
  int metadata_ = 1;
  std::string colorspace_ = "default";
  bool raw_ = false;
  bool create_directories_ = false;
  int version_ = 0;
  bool check_hash_on_read_ = false;
  bool use_limit_ = false;
  int first_ = 1, last_ = 1;
  double jpeg_quality_ = 0.75;
};

}  // namespace vhost
