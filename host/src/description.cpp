// Op::Description: the registry of node classes by name, in registration order.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "DDImage/Iop.h"
#include "DDImage/Op.h"

namespace DD {
namespace Image {

namespace {
// The list does not own its entries: a Description adds itself when constructed and removes itself
// when destroyed.
struct Registry {
  std::mutex mutex;
  std::vector<Op::Description*> list;
};
Registry& registry() {
  static Registry* r = new Registry;  // outlives the static destructors of unloading libraries
  return *r;
}
}  // namespace

Op::Description::Description(const char* n, OpConstructor c, License*) : ctor_(c) {
  name = n;
  std::lock_guard<std::mutex> lock(registry().mutex);
  registry().list.push_back(this);
}

// A name that is already registered is not refused; find by name settles which entry counts.
Op::Description::Description(const char* n, const char* m, OpConstructor c) : ctor_(c) {
  name = n;
  menu = m;
  std::lock_guard<std::mutex> lock(registry().mutex);
  registry().list.push_back(this);
}

Op::Description::Description(const char* n, const char* m, Iop* (*c)(Node*)) : iop_ctor_(c) {
  name = n;
  menu = m;
  std::lock_guard<std::mutex> lock(registry().mutex);
  registry().list.push_back(this);
}

// Without this the list would keep a dangling pointer. Later entries move down by one, so indexes
// given to find(int) do not survive a removal.
Op::Description::~Description() {
  std::lock_guard<std::mutex> lock(registry().mutex);
  auto& l = registry().list;
  l.erase(std::remove(l.begin(), l.end(), this), l.end());
}

// The general constructor is preferred over the Iop one; null means the class was registered with
// neither.
Op* Op::Description::constructor(Node* node) const {
  if (ctor_) return ctor_(node);
  if (iop_ctor_) return iop_ctor_(node);
  return nullptr;
}

// Counting up from 0 until null visits the registered classes. The lock covers only the lookup, so
// the result is valid only while that Description lives.
const Op::Description* Op::Description::find(int i) {
  std::lock_guard<std::mutex> lock(registry().mutex);
  const auto& l = registry().list;
  return i >= 0 && i < int(l.size()) ? l[size_t(i)] : nullptr;
}

// Searches from the newest entry back, so the latest registration of a name wins, and an earlier
// one is found again once that is destroyed.
const Op::Description* Op::Description::find(const char* n) {
  if (!n) return nullptr;
  std::lock_guard<std::mutex> lock(registry().mutex);
  const auto& l = registry().list;
  for (auto it = l.rbegin(); it != l.rend(); ++it)
    if ((*it)->name && std::strcmp((*it)->name, n) == 0) return *it;
  return nullptr;
}

}  // namespace Image
}  // namespace DD
