// One upstream request: op, box, channels and how many times the region will be read.
#pragma once

#include "DDImage/Box.h"
#include "DDImage/ChannelSet.h"

namespace DD {
namespace Image {

class Iop;

class RequestData {
 public:
  RequestData(Iop* op, const Box& box, const ChannelSet& channels, int count)
      : op_(op), box_(box), channels_(channels), count_(count) {}
  Iop* getOp() const { return op_; }
  const Box& getBox() const { return box_; }
  const ChannelSet& getChannels() const { return channels_; }
  int getCount() const { return count_; }

 private:
  Iop* op_;
  Box box_;
  ChannelSet channels_;
  int count_;
};

}  // namespace Image
}  // namespace DD
