// Metadata that travels down the graph: an op that reads a file offers the file's attributes,
// and a Write finds them by following input 0 upstream, as the host passes metadata through
// nodes that do not change it.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace DD {
namespace Image {
class Op;
}
}  // namespace DD

namespace vhost {

using FileMetadata = std::vector<std::pair<std::string, std::string>>;

class FileMetadataSource {
 public:
  virtual ~FileMetadataSource() = default;
  // The attributes of the file read for the current frame, as text.
  virtual const FileMetadata& file_metadata() const = 0;
};

// The metadata of the first source found from `op` up its input 0 chain; empty when there is none.
FileMetadata upstream_metadata(const DD::Image::Op* op);

}  // namespace vhost
