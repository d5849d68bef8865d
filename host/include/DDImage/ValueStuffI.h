// Numeric access to a knob's value. Field `channel` selects one field of a multi-field knob;
// -1 in set_value means every field. Knobs without a numeric value return 0 and refuse sets.
#pragma once

namespace DD {
namespace Image {

class ValueStuffI {
 public:
  virtual ~ValueStuffI() = default;

  // Returns false when the knob has no numeric value or `v` is not acceptable (NaN, out of an
  // integer's range). Enumerations take the entry index, booleans 0/1.
  virtual bool set_value(double v, int channel = -1);
  bool set_value_at(double v, double /*time*/, int channel = -1) { return set_value(v, channel); }
  virtual double get_value(int channel = 0) const;
  double get_value_at(double /*time*/, int channel = 0) const { return get_value(channel); }
  // Slider range; with `force` values are clamped into it.
  virtual void set_range(double a, double b, bool force = false);
};

}  // namespace Image
}  // namespace DD
