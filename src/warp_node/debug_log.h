// One flushed debug line per call, written only when a log stream is given (the node's debug knob).
#pragma once

#include <ostream>

namespace velloran::detail {

template <class... Parts>
void debug_line(std::ostream* log, const Parts&... parts) {
  if (!log) return;
  ((*log) << ... << parts) << std::endl;
}

}  // namespace velloran::detail
