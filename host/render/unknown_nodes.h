// Nodes of classes no plug-in defines. A script as the host saves it may hold nodes this host
// cannot make (groups, gizmos, other vendors' nodes); only a render that needs one fails.
#pragma once

#include <string>
#include <vector>

#include "render/script_graph.h"

namespace vhost {

// Looks at everything the Write nodes `targets` (indices into the script's nodes) read. Returns
// false with "<file>:<line>: unknown node class '<Class>' (<node>, read by <Write>)" in `error`
// when one of them is unknown; else adds a warning for each unknown node nothing reads.
bool check_unknown_nodes(const ScriptGraph& graph, const std::vector<size_t>& targets,
                         std::vector<std::string>& warnings, std::string& error);

}  // namespace vhost
