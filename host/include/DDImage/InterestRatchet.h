// Keeps the planes that samplers fetched alive between samples. In this host a Sampler already holds
// its plane; a ratchet shared by several samplers lets them reuse one fetched plane per op.
#pragma once

#include <memory>

namespace DD {
namespace Image {

class InterestRatchet {
 public:
  InterestRatchet();
  ~InterestRatchet();
  InterestRatchet(const InterestRatchet&) = delete;
  InterestRatchet& operator=(const InterestRatchet&) = delete;

  struct Store;
  Store* store() const { return store_.get(); }

 private:
  std::unique_ptr<Store> store_;
};

}  // namespace Image
}  // namespace DD
