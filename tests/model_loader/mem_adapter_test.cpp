/*
 * Checks that an archive held in memory can be read through MemAdapter without running past its
 * end. Direct reads on a ten-byte array compare the returned count, the copied bytes and the byte
 * just after them. A fixture archive then goes through torch::jit::load, once whole and once cut
 * in half. In both tests the buffer is declared before the adapter and so outlives it.
 */
#include "model_loader/mem_adapter.h"

#include "fixture_archives.h"

#include <gtest/gtest.h>
#include <torch/script.h>

#include <memory>

namespace velloran {
namespace {

TEST(MemAdapter, ReadsClampToTheArchiveEnd) {
  const unsigned char bytes[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const MemAdapter adapter(bytes, sizeof bytes);
  EXPECT_EQ(adapter.size(), 10u);
  // A read at 8 for 4 bytes gets only bytes 8 and 9. The ~0ull row guards the bounds arithmetic:
  // position plus 5 would wrap round to 4 and look valid.
  const struct {
    uint64_t pos;
    size_t n;
    size_t expected;
  } cases[] = {{0, 4, 4},  {6, 4, 4},  {8, 4, 2},     {9, 100, 1},
               {10, 1, 0}, {11, 1, 0}, {~0ull, 5, 0}, {3, 0, 0}};
  for (const auto& c : cases) {
    unsigned char out[16];
    std::fill(std::begin(out), std::end(out), 0xEE);
    ASSERT_EQ(adapter.read(c.pos, out, c.n, "record"), c.expected) << c.pos << "+" << c.n;
    for (size_t i = 0; i < c.expected; ++i) EXPECT_EQ(out[i], bytes[c.pos + i]);
    EXPECT_EQ(out[c.expected], 0xEE) << "wrote past the returned count";
  }
}

TEST(MemAdapter, TorchScriptLoadsFromMemoryAndReleasesTheAdapter) {
  const std::vector<unsigned char> archive = testing::read_fixture("A.pt");
  ASSERT_GT(archive.size(), 100u);
  auto adapter = std::make_shared<MemAdapter>(archive.data(), archive.size());
  // A weak pointer adds no owner, and the move below gives away the only strong one, so expiry
  // shows that the load let go.
  std::weak_ptr<MemAdapter> watch = adapter;
  torch::jit::Module module = torch::jit::load(std::move(adapter), c10::Device(c10::kCPU));
  EXPECT_TRUE(watch.expired()) << "libtorch kept the adapter past the load";
  EXPECT_EQ(module.attr("tag").toInt(), 3);
  const auto out = module.forward({torch::ones({1, 3, 8, 8}), torch::ones({1, 3, 8, 8}), torch::tensor(4)});
  EXPECT_EQ(out.toTensor().sizes(), (std::vector<int64_t>{1, 2, 8, 8}));

  // A truncated archive is refused with an exception, not read past its end.
  auto truncated = std::make_shared<MemAdapter>(archive.data(), archive.size() / 2);
  EXPECT_THROW(torch::jit::load(truncated, c10::Device(c10::kCPU)), std::exception);
}

}  // namespace
}  // namespace velloran
