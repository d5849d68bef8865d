// Integer rectangle in pixel units: x, y inclusive, r, t exclusive; y grows upwards.
#pragma once

namespace DD {
namespace Image {

class Box {
 public:
  Box() : x_(0), y_(0), r_(1), t_(1) {}
  Box(int x, int y, int r, int t) : x_(x), y_(y), r_(r), t_(t) {}

  int x() const { return x_; }
  int y() const { return y_; }
  int r() const { return r_; }
  int t() const { return t_; }
  void x(int v) { x_ = v; }
  void y(int v) { y_ = v; }
  void r(int v) { r_ = v; }
  void t(int v) { t_ = v; }
  int w() const { return r_ - x_; }
  int h() const { return t_ - y_; }
  void w(int v) { r_ = x_ + v; }
  void h(int v) { t_ = y_ + v; }
  float center_x() const { return (x_ + r_) * 0.5f; }
  float center_y() const { return (y_ + t_) * 0.5f; }

  void set(int x, int y, int r, int t) {
    x_ = x;
    y_ = y;
    r_ = r;
    t_ = t;
  }
  void set(const Box& b) { *this = b; }

  // Intersection; an empty result keeps r >= x and t >= y (zero area).
  void intersect(const Box& b);
  void intersect(int x, int y, int r, int t) { intersect(Box(x, y, r, t)); }
  bool intersects(const Box& b) const { return x_ < b.r_ && b.x_ < r_ && y_ < b.t_ && b.y_ < t_; }
  bool contains(const Box& b) const { return b.x_ >= x_ && b.y_ >= y_ && b.r_ <= r_ && b.t_ <= t_; }
  void merge(const Box& b);
  void merge(int x, int y);
  void merge(int x, int y, int r, int t) { merge(Box(x, y, r, t)); }
  void expand(int amount) { pad(amount); }
  void expand(int dw, int dh) { pad(dw, dh); }
  void pad(int d) { pad(d, d, d, d); }
  void pad(int dx, int dy) { pad(dx, dy, dx, dy); }
  void pad(int dx, int dy, int dr, int dt) {
    x_ -= dx;
    y_ -= dy;
    r_ += dr;
    t_ += dt;
  }
  void move(int dx, int dy) {
    x_ += dx;
    y_ += dy;
    r_ += dx;
    t_ += dy;
  }
  int clampx(int v) const { return v < x_ ? x_ : (v >= r_ ? r_ - 1 : v); }
  int clampy(int v) const { return v < y_ ? y_ : (v >= t_ ? t_ - 1 : v); }
  bool is_constant() const { return w() <= 1 && h() <= 1; }
  void clear() { set(0, 0, 1, 1); }
  bool empty() const { return r_ <= x_ || t_ <= y_; }
  // 64-bit, as in newer SDKs: the area of a box wider or taller than 46340 px does not fit an int.
  long long area() const {
    return empty() ? 0 : (static_cast<long long>(r_) - x_) * (static_cast<long long>(t_) - y_);
  }

  bool operator==(const Box& b) const { return x_ == b.x_ && y_ == b.y_ && r_ == b.r_ && t_ == b.t_; }
  bool operator!=(const Box& b) const { return !(*this == b); }

 private:
  int x_, y_, r_, t_;
};

}  // namespace Image
}  // namespace DD
