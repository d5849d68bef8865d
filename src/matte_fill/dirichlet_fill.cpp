/*
 * Numbers the masked interior pixels row by row and builds one sparse equation for each: 4 on the
 * diagonal and -1 for each unknown neighbour. The constructor factorises that matrix, while fill()
 * only gathers the known neighbours into a right-hand side and solves. Both rely on the same
 * numbering, held in the index and neighbour tables. Without unknowns no solver is created, and
 * fill() returns before it would need one.
 */
#include "matte_fill/dirichlet_fill.h"

#include <vector>

namespace velloran {
namespace dirichlet {

namespace {
// Neighbour order of the table: (r - 1, c), (r + 1, c), (r, c - 1), (r, c + 1).
constexpr int kDr[4] = {-1, 1, 0, 0};
constexpr int kDc[4] = {0, 0, -1, 1};
}  // namespace

Fill::Fill(const float* mask, int width, int height, int stride) : width_(width), height_(height) {
  std::vector<std::pair<int, int>> found;
  // Frames under 3 pixels either way have no interior, hence no unknowns.
  if (width >= 3 && height >= 3) {
    for (int r = 1; r < height - 1; ++r)
      for (int c = 1; c < width - 1; ++c)
        if (mask[size_t(stride) * (size_t(width) * r + c)] != 0.0f) found.emplace_back(r, c);
  }
  const int n = int(found.size());
  unknowns_.resize(2, n);
  index_.setConstant(std::max(height, 0), std::max(width, 0), -1);
  for (int i = 0; i < n; ++i) {
    unknowns_(0, i) = found[i].first;
    unknowns_(1, i) = found[i].second;
    index_(found[i].first, found[i].second) = i;
  }

  neighbours_.resize(n, 4);
  std::vector<Eigen::Triplet<float>> triplets;
  triplets.reserve(size_t(n) * 5);
  for (int i = 0; i < n; ++i) {
    triplets.emplace_back(i, i, 4.0f);
    for (int k = 0; k < 4; ++k) {
      // Unknowns lie off the outer ring, so this lookup stays inside index_.
      const int j = index_(unknowns_(0, i) + kDr[k], unknowns_(1, i) + kDc[k]);
      neighbours_(i, k) = j;
      if (j >= 0) triplets.emplace_back(i, j, -1.0f);
    }
  }
  A_.resize(n, n);
  A_.setFromTriplets(triplets.begin(), triplets.end());
  if (n > 0) {
    solver_ = std::make_unique<Solver>();
    solver_->compute(A_);
  }
}

Fill::~Fill() = default;

void Fill::fill(float* plane, int stride) const {
  const int n = unknown_count();
  if (n == 0) return;
  auto at = [&](int r, int c) -> float& { return plane[size_t(stride) * (size_t(width_) * r + c)]; };

  // Known neighbours move to the right-hand side: a lone unknown between 1, 2, 3 and 6 gives 4x =
  // 12, so x = 3.
  Eigen::VectorXf b = Eigen::VectorXf::Zero(n);
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < 4; ++k)
      if (neighbours_(i, k) < 0) b[i] += at(unknowns_(0, i) + kDr[k], unknowns_(1, i) + kDc[k]);

  const Eigen::VectorXf x = solver_->solve(b);
  for (int i = 0; i < n; ++i) at(unknowns_(0, i), unknowns_(1, i)) = x[i];
}

}  // namespace dirichlet
}  // namespace velloran
