#pragma once
// The request's step counter behind the host's progress bar.

#include <functional>

namespace velloran {

class ProgressCounter {
 public:
  using Report = std::function<void(int done, int total)>;
  explicit ProgressCounter(Report report = Report()) : report_(std::move(report)) {}

  // Sets the number of steps and reports the first one.
  void start(int total) {
    total_ = total;
    done_ = 1;
    emit();
  }
  void step() {
    ++done_;
    emit();
  }
  int done() const { return done_; }
  int total() const { return total_; }

 private:
  void emit() const {
    if (report_) report_(done_, total_);
  }
  int done_ = 0;
  int total_ = 1;
  Report report_;
};

}  // namespace velloran
