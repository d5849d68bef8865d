#pragma once
// Laplace region fill: the unknown pixels of a mask become the harmonic interpolation (5-point discrete
// Laplace equation) of the pixels around them, which stay fixed as Dirichlet boundary values.

#include <Eigen/Core>
#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>

#include <memory>

namespace velloran {
namespace dirichlet {

// Factorises the system of one mask once; fill() then solves any number of planes of that frame.
// The frame is `width` columns by `height` rows stored row by row (row 0 first); pixel (row, col) is element
// stride * (width * row + col). Unknowns are the pixels with a non-zero mask value (NaN included) off the
// outermost ring, so every unknown has four neighbours in the frame and the system is positive definite.
class Fill {
 public:
  Fill(const float* mask, int width, int height, int stride);
  virtual ~Fill();
  Fill(const Fill&) = delete;
  Fill& operator=(const Fill&) = delete;

  // Writes the solution into the unknown pixels of `plane`; the other pixels are only read.
  void fill(float* plane, int stride) const;

  int unknown_count() const { return int(unknowns_.cols()); }

 private:
  using Solver = Eigen::SimplicialCholesky<Eigen::SparseMatrix<float>>;  // LDL^T, AMD ordering

  Eigen::Matrix<int, 2, Eigen::Dynamic> unknowns_;  // (row, col) per unknown
  int width_;
  int height_;
  Eigen::Matrix<int, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> index_;  // height x width, -1 = known
  Eigen::Matrix<int, Eigen::Dynamic, 4, Eigen::RowMajor> neighbours_;          // n x 4, -1 = known neighbour
  Eigen::SparseMatrix<float> A_;
  std::unique_ptr<Solver> solver_;
};

}  // namespace dirichlet
}  // namespace velloran
