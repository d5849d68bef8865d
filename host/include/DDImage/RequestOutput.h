// The list of upstream requests a PlanarIop makes in getRequests().
#pragma once

#include <cstddef>
#include <vector>

#include "DDImage/Iop.h"
#include "DDImage/RequestData.h"

namespace DD {
namespace Image {

class RequestOutput {
 public:
  // Adds one request; a null op is ignored.
  template <class OpType>
  void request(OpType* op, const Box& box, const ChannelSet& channels, int count) {
    Iop* iop = op ? static_cast<Op*>(op)->iop() : nullptr;
    if (iop) data_.emplace_back(iop, box, channels, count);
  }
  // Passes every request on to its op (Iop::request).
  void doRequest() const;
  size_t size() const { return data_.size(); }
  const RequestData& operator[](size_t i) const { return data_[i]; }
  std::vector<RequestData>::const_iterator begin() const { return data_.begin(); }
  std::vector<RequestData>::const_iterator end() const { return data_.end(); }
  void clear() { data_.clear(); }

 private:
  std::vector<RequestData> data_;
};

}  // namespace Image
}  // namespace DD
