#include <dlfcn.h>
#include <gtest/gtest.h>

#include "render/torch_threads.h"

namespace vhost {
namespace {

// The render host does not link libtorch; the thread count reaches it once a plug-in brings it in.
TEST(TensorThreads, ReachLibtorchOnceAPluginLoadedIt) {
  EXPECT_FALSE(set_tensor_threads(3));
  void* torch = dlopen("libtorch_cpu.so", RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(torch, nullptr) << dlerror();
  EXPECT_TRUE(set_tensor_threads(3));
  const auto get = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "_ZN2at15get_num_threadsEv"));
  ASSERT_NE(get, nullptr);
  EXPECT_EQ(get(), 3);
}

}  // namespace
}  // namespace vhost
