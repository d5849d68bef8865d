// Read: an image sequence through OpenImageIO, one frame per op instance.
#include <algorithm>
#include <cmath>

#include "DDImage/Knobs.h"
#include "DDImage/PlanarIop.h"
#include "nodes/builtin_nodes.h"
#include "nodes/image_sequence.h"
#include "nodes/node_support.h"

namespace vhost {
namespace {

using namespace DD::Image;

const char* const kOutside[] = {"hold", "loop", "bounce", "black", nullptr};
const char* const kOnError[] = {"error", "black", nullptr};
enum Outside { kHold, kLoop, kBounce, kBlack };

class ReadNode : public PlanarIop {
 public:
  explicit ReadNode(Node* node) : PlanarIop(node) { inputs(0); }
  const char* Class() const override { return "Read"; }
  const char* node_help() const override { return "Reads an image sequence (EXR, PNG, TIFF, JPEG, DPX)."; }
  int minimum_inputs() const override { return 0; }
  int maximum_inputs() const override { return 0; }
  PackedPreference packedPreference() const override { return ePackedPreferenceUnpacked; }

  void knobs(Knob_Callback f) override {
    File_knob(f, &file_, "file", "file");
    Int_knob(f, &first_, "first", "frame range");
    Int_knob(f, &last_, "last", "");
    Enumeration_knob(f, &before_, kOutside, "before", "before");
    Enumeration_knob(f, &after_, kOutside, "after", "after");
    Enumeration_knob(f, &on_error_, kOnError, "on_error", "missing frames");
    // Saved by the host with every Read; the file decides the format and range here.
    String_knob(f, &format_text_, "format", "format");
    Int_knob(f, &orig_first_, "origfirst", "original range");
    Int_knob(f, &orig_last_, "origlast", "");
    Bool_knob(f, &orig_set_, "origset", "");
  }

  void getRequests(const Box&, const ChannelSet&, int, RequestOutput&) const override {}

 protected:
  void _validate(bool) override {
    image_ = ImageData();
    const int last = std::max(first_, last_);
    bool black = false;
    const int frame = file_frame(last, black);
    std::string problem;
    if (file_.empty()) {
      problem = "no file name";
    } else if (!black) {
      const std::string path = expand_frame_pattern(file_, frame);
      try {
        image_ = read_image_file(path);
      } catch (const ImageFileError& e) {
        problem = e.what();
      }
    }
    if (!problem.empty()) {
      if (on_error_ == 0) {
        error("%s", problem.c_str());
        return;
      }
      black = true;
    }
    if (black) {
      const Format& f = project_format(*this);
      format_ = Format(f.width(), f.height(), f.pixel_aspect());
      info_.setBox(Box(0, 0, f.width(), f.height()));
      info_.channels(Mask_RGBA);
    } else {
      format_ = Format(image_.format_width, image_.format_height, image_.pixel_aspect);
      info_.setBox(Box(image_.x, image_.y, image_.r, image_.t));
      ChannelSet channels;
      for (const std::string& name : image_.channels) channels += getChannel(name.c_str());
      info_.channels(channels);
    }
    info_.format(format_);
    info_.full_size_format(format_);
    info_.setFirstLastFrame(first_, last);
  }

  void renderStripe(ImagePlane& plane) override {
    copy_image_to_plane(image_, plane);
    progressFraction(1.0);
  }

 private:
  // The file frame for the output frame, following `before` / `after` outside the range.
  int file_frame(int last, bool& black) const {
    const int frame = static_cast<int>(std::floor(outputContext().frame() + 0.5));
    if (frame >= first_ && frame <= last) return frame;
    const int mode = frame < first_ ? before_ : after_;
    const long long n = static_cast<long long>(last) - first_ + 1;
    const long long offset = static_cast<long long>(frame) - first_;
    switch (mode) {
      case kLoop:
        return first_ + static_cast<int>(((offset % n) + n) % n);
      case kBounce: {
        const long long period = n > 1 ? 2 * (n - 1) : 1;
        long long p = ((offset % period) + period) % period;
        return first_ + static_cast<int>(p < n ? p : period - p);
      }
      case kBlack:
        black = true;
        return frame;
      default:
        return frame < first_ ? first_ : last;
    }
  }

  std::string file_;
  int first_ = 1, last_ = 1;
  int before_ = kHold, after_ = kHold;
  int on_error_ = 0;
  std::string format_text_;
  int orig_first_ = 1, orig_last_ = 1;
  bool orig_set_ = false;
  Format format_;
  ImageData image_;
};

}  // namespace

Op* build_read_node(Node* node) {
  return new ReadNode(node);
}

}  // namespace vhost
