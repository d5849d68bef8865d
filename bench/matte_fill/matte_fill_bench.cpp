// Matte fill benchmark at the working size of a full frame (default 1920 x 1080 at matte_process_scale 0.35):
// - the Telea inpainting stage against OpenCV's cv.inpaint (INPAINT_TELEA, radius 5) on the same field and
//   mask, timed in the same run: time ratio and mean difference inside the matte;
// - the Laplace region fill: factorisation and solve times, with the OpenCV inpainting of the same region as
//   the reference time.
// Mattes are discs covering 5 % and 20 % of the frame: touching the left border for the inpainting (the only
// case where that stage runs), inside the frame for the region fill.
// Peak memory is each process's peak resident size (this bench with libtorch loaded; the reference's Python
// with OpenCV), so it bounds the stage's own memory from above. The stages are single-threaded, and so is
// the reference.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "matte_fill/dirichlet_fill.h"
#include "matte_fill/mask_preparation.h"
#include "matte_fill/telea_inpaint.h"

using namespace velloran;

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Smooth background motion with an object moving (12, -7) inside the disc.
torch::Tensor make_accumulator(int W, int H, float cx, float cy, float radius, bool with_object = true) {
  torch::Tensor acc = torch::empty({1, 2, H, W});
  auto a = acc.accessor<float, 4>();
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const bool object = with_object && std::hypot(x - cx, y - cy) < radius * 0.9f;
      a[0][0][y][x] = object ? 12.0f : 2.0f + 3.0f * std::sin(x / 97.0f) + 0.004f * y;
      a[0][1][y][x] = object ? -7.0f : -1.0f + 2.0f * std::cos(y / 61.0f) + 0.002f * x;
    }
  return acc;
}

torch::Tensor make_matte(int W, int H, float cx, float cy, float radius) {
  torch::Tensor m = torch::empty({1, 1, H, W});
  auto a = m.accessor<float, 4>();
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) a[0][0][y][x] = std::hypot(x - cx, y - cy) < radius ? 1.0f : 0.0f;
  return m;
}

double peak_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

// Runs the OpenCV reference on the working field and the undilated matte; returns its time in ms and sets
// its process's peak memory.
double run_reference(const std::string& folder, const MatteWork& work, const torch::Tensor& field,
                     torch::Tensor& cv_result, double& cv_peak_mb) {
  const int w = work.paddedWidth, h = work.paddedHeight;
  {
    std::ofstream f(folder + "/field.f32", std::ios::binary);
    f.write(reinterpret_cast<const char*>(field.data_ptr<float>()), field.numel() * sizeof(float));
    std::ofstream m(folder + "/mask.u8", std::ios::binary);
    for (float v : work.binaryMatte) m.put(v != 0 ? 1 : 0);
  }
  const std::string cmd = "/usr/bin/python3 " VELLORAN_CV_REFERENCE " " + folder + " " + std::to_string(w) +
                          " " + std::to_string(h) + " 2";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + cmd);
  double ms = -1;
  if (std::fscanf(pipe, "%lf %lf", &ms, &cv_peak_mb) != 2) ms = -1;
  if (pclose(pipe) != 0 || ms < 0) throw std::runtime_error("the OpenCV reference failed: " + cmd);
  cv_result = torch::empty({2, h, w});
  std::ifstream r(folder + "/cv_result.f32", std::ios::binary);
  r.read(reinterpret_cast<char*>(cv_result.data_ptr<float>()), cv_result.numel() * sizeof(float));
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  int W = 1920, H = 1080;
  float scale = 0.35f;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--width")
      W = std::atoi(argv[i + 1]);
    else if (a == "--height")
      H = std::atoi(argv[i + 1]);
    else if (a == "--scale")
      scale = float(std::atof(argv[i + 1]));
  }
  char folder_template[] = "/tmp/velloran-matte-bench-XXXXXX";
  const char* folder = mkdtemp(folder_template);
  if (!folder) {
    std::cerr << "cannot create a temporary folder" << std::endl;
    return 1;
  }
  torch::NoGradGuard no_grad;
  at::set_num_threads(1);
  std::printf("frame %d x %d, matte_process_scale %.2f, one thread\n", W, H, scale);

  try {
    for (float coverage : {0.05f, 0.20f}) {
      MatteSettings s;
      s.matte_process_scale = scale;

      // Inpainting: a half disc on the left border.
      const float rb = std::sqrt(2.0f * coverage * W * H / float(M_PI));
      MatteWork work = prepareMatte(s, make_matte(W, H, 0, H * 0.5f, rb),
                                    make_accumulator(W, H, 0, H * 0.5f, rb), torch::Tensor(), torch::kCPU);
      const torch::Tensor before = work.forwardWork.clone();
      // The background alone, through the same resampling and padding: what a perfect fill would give.
      const torch::Tensor truth =
          prepareMatte(s, make_matte(W, H, 0, H * 0.5f, rb), make_accumulator(W, H, 0, H * 0.5f, rb, false),
                       torch::Tensor(), torch::kCPU)
              .forwardWork;
      auto t0 = Clock::now();
      inpaintTelea(work);
      const double ours_ms = ms_since(t0);
      torch::Tensor cv;
      const double ours_mb = peak_mb();
      double cv_mb = 0;
      const double cv_ms = run_reference(folder, work, before, cv, cv_mb);
      // Mean absolute difference over the undilated matte, both components, in pixels.
      double diff = 0, ours_error = 0, cv_error = 0;
      size_t n = 0;
      const float* truth_data = truth.data_ptr<float>();
      const size_t plane = size_t(work.paddedWidth) * work.paddedHeight;
      const float* ours = work.forwardWork.data_ptr<float>();
      const float* ref = cv.data_ptr<float>();
      for (int c = 0; c < 2; ++c)
        for (size_t i = 0; i < plane; ++i)
          if (work.binaryMatte[i] != 0) {
            diff += std::fabs(ours[c * plane + i] - ref[c * plane + i]);
            ours_error += std::fabs(ours[c * plane + i] - truth_data[c * plane + i]);
            cv_error += std::fabs(ref[c * plane + i] - truth_data[c * plane + i]);
            ++n;
          }
      std::printf(
          "inpaint  coverage %2.0f%%  working %d x %d (pad %d)  matte px %zu  ours %.1f ms  cv.inpaint %.1f "
          "ms  ratio %.2f  peak MB ours %.0f, cv %.0f  mean |ours - cv| %.3f px  mean |error| vs background: "
          "ours %.3f px, cv %.3f px\n",
          coverage * 100, work.paddedWidth, work.paddedHeight, work.borderPad, n / 2, ours_ms, cv_ms,
          ours_ms / cv_ms, ours_mb, cv_mb, diff / double(n), ours_error / double(n), cv_error / double(n));

      // Region fill: a disc inside the frame.
      const float ri = std::sqrt(coverage * W * H / float(M_PI));
      MatteWork inner =
          prepareMatte(s, make_matte(W, H, W * 0.5f, H * 0.5f, ri),
                       make_accumulator(W, H, W * 0.5f, H * 0.5f, ri), torch::Tensor(), torch::kCPU);
      const torch::Tensor inner_field = inner.forwardWork.clone();
      t0 = Clock::now();
      dirichlet::Fill fill(inner.dilatedMatte.data(), inner.paddedWidth, inner.paddedHeight, 1);
      const double factor_ms = ms_since(t0);
      t0 = Clock::now();
      float* planes = inner.forwardWork.data_ptr<float>();
      const size_t inner_plane = size_t(inner.paddedWidth) * inner.paddedHeight;
      for (int k = 0; k < 2; ++k) {  // forward and backward: four planes, as in a render
        fill.fill(planes, 1);
        fill.fill(planes + inner_plane, 1);
      }
      const double solve_ms = ms_since(t0) / 4.0;
      torch::Tensor cv_inner;
      const double inner_mb = peak_mb();
      double cv_inner_mb = 0;
      const double cv_inner_ms = run_reference(folder, inner, inner_field, cv_inner, cv_inner_mb);
      std::printf(
          "region   coverage %2.0f%%  working %d x %d  unknowns %d  factorise %.1f ms  solve %.2f ms/plane  "
          "total (4 planes) %.1f ms  cv.inpaint (2 planes) %.1f ms  ratio %.2f  peak MB ours %.0f, cv %.0f\n",
          coverage * 100, inner.paddedWidth, inner.paddedHeight, fill.unknown_count(), factor_ms, solve_ms,
          factor_ms + 4 * solve_ms, cv_inner_ms, (factor_ms + 4 * solve_ms) / cv_inner_ms, inner_mb,
          cv_inner_mb);
    }
  } catch (const std::exception& e) {
    std::cerr << "matte_fill_bench: " << e.what() << std::endl;
    std::filesystem::remove_all(folder);
    return 1;
  }
  std::filesystem::remove_all(folder);
  return 0;
}
