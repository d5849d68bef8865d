// 2-D float vector (pixel units).
#pragma once

#include <cmath>

namespace DD {
namespace Image {

class Vector2 {
 public:
  float x, y;

  Vector2() : x(0), y(0) {}
  Vector2(float a, float b) : x(a), y(b) {}

  void set(float a, float b) {
    x = a;
    y = b;
  }
  float length() const { return std::sqrt(x * x + y * y); }
  float lengthSquared() const { return x * x + y * y; }
  float normalize() {
    float d = length();
    if (d > 0) {
      x /= d;
      y /= d;
    }
    return d;
  }
  float dot(const Vector2& o) const { return x * o.x + y * o.y; }
  float cross(const Vector2& o) const { return x * o.y - y * o.x; }

  Vector2 operator+(const Vector2& o) const { return Vector2(x + o.x, y + o.y); }
  Vector2 operator-(const Vector2& o) const { return Vector2(x - o.x, y - o.y); }
  Vector2 operator-() const { return Vector2(-x, -y); }
  Vector2 operator*(float d) const { return Vector2(x * d, y * d); }
  Vector2 operator/(float d) const { return Vector2(x / d, y / d); }
  Vector2& operator+=(const Vector2& o) {
    x += o.x;
    y += o.y;
    return *this;
  }
  Vector2& operator-=(const Vector2& o) {
    x -= o.x;
    y -= o.y;
    return *this;
  }
  Vector2& operator*=(float d) {
    x *= d;
    y *= d;
    return *this;
  }
  bool operator==(const Vector2& o) const { return x == o.x && y == o.y; }
  bool operator!=(const Vector2& o) const { return !(*this == o); }
};

inline Vector2 operator*(float d, const Vector2& v) {
  return v * d;
}

}  // namespace Image
}  // namespace DD
