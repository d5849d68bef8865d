// The colour knobs of a script, checked once the colour configuration is chosen: a colour space the
// configuration lacks is a script error at its line, before any frame renders.
#pragma once

#include <string>

#include "script/script_reader.h"

namespace vhost {

// Configures colour management from the Root (colour_management.h) and checks the `colorspace`
// knob of every Read and Write. Returns false with "<file>:<line>: <text>" in `error`.
bool set_up_colour(const Script& script, std::string& error);

}  // namespace vhost
