#include "detail/plane_buffers.h"

#include <algorithm>
#include <deque>
#include <mutex>

namespace DD {
namespace Image {

namespace {

// Smaller buffers come from the heap's own free lists; the pool holds a few frames' worth of the large
// ones (a 1080p RGBA plane is 8.3 M values), the most recently returned first, and never more than
// 256 MB, so that a render of large frames does not keep much memory it no longer uses.
constexpr size_t kPooledValues = size_t(1) << 20;
constexpr size_t kMaxPooled = 4;
constexpr size_t kMaxPooledValues = (size_t(256) << 20) / sizeof(float);

struct Pool {
  std::mutex mutex;
  std::deque<std::unique_ptr<std::vector<float>>> free;
  size_t values = 0;  // held in `free`
};

Pool& pool() {
  // Never destroyed: planes released during exit still find it.
  static Pool* p = new Pool;
  return *p;
}

void give_back(std::vector<float>* buffer) {
  std::unique_ptr<std::vector<float>> owned(buffer);
  if (owned->size() > kMaxPooledValues) return;
  Pool& p = pool();
  std::vector<std::unique_ptr<std::vector<float>>> evicted;
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    p.values += owned->size();
    p.free.push_front(std::move(owned));
    while (p.free.size() > kMaxPooled || p.values > kMaxPooledValues) {
      p.values -= p.free.back()->size();
      evicted.push_back(std::move(p.free.back()));
      p.free.pop_back();
    }
  }
  // The evicted buffers are freed here, outside the lock.
}

}  // namespace

std::shared_ptr<std::vector<float>> plane_buffer(size_t values) {
  if (values < kPooledValues) return std::make_shared<std::vector<float>>(values, 0.0f);
  std::unique_ptr<std::vector<float>> buffer;
  {
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    auto it = std::find_if(p.free.begin(), p.free.end(), [&](const auto& b) { return b->size() == values; });
    if (it != p.free.end()) {
      buffer = std::move(*it);
      p.values -= buffer->size();
      p.free.erase(it);
    }
  }
  if (buffer)
    std::fill(buffer->begin(), buffer->end(), 0.0f);
  else
    buffer = std::make_unique<std::vector<float>>(values, 0.0f);
  return std::shared_ptr<std::vector<float>>(buffer.release(), give_back);
}

}  // namespace Image
}  // namespace DD
