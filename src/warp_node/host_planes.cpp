#include "warp_node/host_planes.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "plugin_frame/stage_guard.h"
#include "warp_node/float4.h"
#include "warp_node/vector_requests.h"

namespace velloran {

using namespace DD::Image;

torch::Tensor HostVectorSource::fetch(const std::vector<FetchItem>& items) {
  const int64_t W = box_.w(), H = box_.h();
  // Every pair is copied below, or zeroed where the host has no plane or channel for it. The kept buffer
  // serves when nothing holds it any more (a stack at process scale 1 keeps the pairs themselves). Pinned
  // batches are always fresh: their copy to the GPU may still be reading the previous one.
  const int64_t n = static_cast<int64_t>(items.size()), values = n * 2 * H * W;
  torch::Tensor batch;
  if (pinned_) {
    batch = torch::empty({n, 2, H, W}, torch::TensorOptions().dtype(torch::kFloat32).pinned_memory(true));
  } else {
    if (!buffer_.defined() || buffer_.numel() < values || buffer_.storage().use_count() > 1)
      buffer_ = torch::empty({values}, torch::TensorOptions().dtype(torch::kFloat32));
    batch = buffer_.narrow(0, 0, values).view({n, 2, H, W});
  }
  for (size_t i = 0; i < items.size(); ++i) {
    const FetchItem& it = items[i];
    Channel pair[2];
    if (it.distance == 0) {
      pair[0] = it.forward ? Chan_U : Chan_Backward_U;
      pair[1] = it.forward ? Chan_V : Chan_Backward_V;
    } else {
      pair[0] = getChannel(smart_vector_channel(it.distance, it.forward, false).c_str());
      pair[1] = getChannel(smart_vector_channel(it.distance, it.forward, true).c_str());
    }
    ChannelSet set;
    set += pair[0];
    set += pair[1];
    torch::Tensor entry = batch[static_cast<int64_t>(i)];
    Iop* op = node_.input(0, it.split);
    ImagePlane plane(box_, false, set, 2);
    if (op) op->fetchPlane(plane);
    if (node_.aborted()) return torch::Tensor();
    const float* data = op ? plane.readable() : nullptr;
    std::atomic<bool> finite{true};
    for (int c = 0; c < 2; ++c) {
      const int z = data ? plane.chanNo(pair[c]) : -1;
      float* dst = entry[c].data_ptr<float>();
      if (z < 0) {
        std::fill(dst, dst + H * W, 0.0f);
        continue;
      }
      const int64_t stride = plane.colStride();
      // Rows on libtorch's threads. x * 0 is 0 for every finite x and NaN otherwise: the copy checks the
      // values on its way, in four lanes of independent sums (one running sum would make every value
      // wait for the previous addition).
      at::parallel_for(
          0, H, std::max<int64_t>(1, 16384 / std::max<int64_t>(W, 1)), [&](int64_t begin, int64_t end) {
            Float4 poison = {0.0f, 0.0f, 0.0f, 0.0f};
            float tail = 0.0f;
            for (int64_t row = begin; row < end; ++row) {
              const float* src = data + plane.offset(box_.x(), box_.y() + static_cast<int>(row), z);
              float* out = dst + row * W;
              int64_t x = 0;
              if (stride == 1)
                for (; x + 4 <= W; x += 4) {
                  const Float4 v = load4(src + x);
                  store4(out + x, v);
                  poison += v * 0.0f;
                }
              for (; x < W; ++x) {
                const float v = src[x * stride];
                out[x] = v;
                tail += v * 0.0f;
              }
            }
            if (poison[0] != 0.0f || poison[1] != 0.0f || poison[2] != 0.0f || poison[3] != 0.0f ||
                tail != 0.0f)
              finite = false;
          });
    }
    if (!finite)
      throw UserError("the vectors of frame " + std::to_string(it.frame) + " contain NaN or infinite values");
  }
  return batch;
}

// Copies [1, C, H, W] (C = R, G, B[, A]) over `box` into the plane, within the plane's box.
void write_plane(ImagePlane& plane, const torch::Tensor& out, const Box& box) {
  // Planar results are read row by row and the sampler's channels-last one pixel by pixel: whatever the
  // layout, each plane row is written from one source row (a channels-last result into a packed RGBA
  // plane is one copy a row).
  auto chw = out.squeeze(0).detach().to(torch::kCPU, torch::kFloat32);
  const bool channels_last =
      chw.stride(0) == 1 && chw.stride(2) >= chw.size(0) && chw.stride(1) == chw.stride(2) * chw.size(2);
  if (!channels_last) chw = chw.contiguous();
  const int64_t C = chw.size(0);
  const int64_t sc = chw.stride(0), sy = chw.stride(1), sx = chw.stride(2);
  const float* src = chw.data_ptr<float>();
  plane.makeWritable();
  float* dst = plane.writable();
  const Box pb = plane.bounds();
  const int x0 = std::max(pb.x(), box.x()), x1 = std::min(pb.r(), box.r());
  const int y0 = std::max(pb.y(), box.y()), y1 = std::min(pb.t(), box.t());
  if (x1 <= x0) return;
  const int64_t colStride = plane.colStride();
  std::vector<int> comps(static_cast<size_t>(C));
  bool same_order = channels_last && plane.packed() && colStride == C && chw.stride(2) == C;
  for (int64_t c = 0; c < C; ++c) {
    comps[static_cast<size_t>(c)] = plane.chanNo(static_cast<Channel>(Chan_Red + c));
    same_order = same_order && comps[static_cast<size_t>(c)] == c;
  }
  // Rows on libtorch's threads: each row of the plane is written by one of them.
  at::parallel_for(y0, y1, std::max<int64_t>(1, 16384 / std::max(x1 - x0, 1)),
                   [&](int64_t begin, int64_t end) {
                     for (int64_t y = begin; y < end; ++y) {
                       const float* row = src + (y - box.y()) * sy + (x0 - box.x()) * sx;
                       if (same_order) {
                         std::copy_n(row, (x1 - x0) * C, dst + plane.offset(x0, static_cast<int>(y), 0));
                         continue;
                       }
                       for (int64_t c = 0; c < C; ++c) {
                         const int z = comps[static_cast<size_t>(c)];
                         if (z < 0) continue;
                         const float* s = row + c * sc;
                         float* d = dst + plane.offset(x0, static_cast<int>(y), z);
                         for (int x = 0; x < x1 - x0; ++x) d[x * colStride] = s[x * sx];
                       }
                     }
                   });
}

}  // namespace velloran
