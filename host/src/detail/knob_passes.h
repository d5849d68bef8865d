// The host's passes over Op::knobs(): the making pass and the store pass.
#pragma once

#include "DDImage/Op.h"

namespace vhost {
namespace detail {

// Runs op->knobs() to make its knobs (once per op). Defaults come from the members' current values.
void make_knobs(DD::Image::Op* op);
// Runs op->knobs() to write every knob's value into the op's members.
void store_knobs(DD::Image::Op* op);
// Copies the values of `from`'s knobs into `to`'s knobs of the same name, then stores them.
void copy_knob_values(const DD::Image::Op* from, DD::Image::Op* to);

}  // namespace detail
}  // namespace vhost
