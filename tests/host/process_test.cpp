// Process services: GUI flag and the DD_Image_Decrypt export.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>

#include "DDImage/Application.h"
#include "vhost/Engine.h"

namespace {

TEST(Process, HeadlessHostReportsNoGui) {
  EXPECT_FALSE(DD::Image::Application::IsGUIActive());
  // The flag is shared by the whole process, so the test sets it back to false for whatever runs
  // next.
  vhost::set_gui_active(true);
  EXPECT_TRUE(DD::Image::Application::IsGUIActive());
  vhost::set_gui_active(false);
}

TEST(Process, DecryptExportIsFoundByNameAndUsesTheConfiguredVerifier) {
  using Fn = bool (*)(const void*, size_t, void*, size_t);
  auto fn = reinterpret_cast<Fn>(::dlsym(RTLD_DEFAULT, "DD_Image_Decrypt"));
  ASSERT_NE(fn, nullptr) << "exported with C linkage";
  const unsigned char blob[4] = {1, 2, 3, 4};
  unsigned char out[8] = {};
  EXPECT_FALSE(fn(blob, sizeof(blob), out, sizeof(out))) << "no verifier configured";

  const void* seen_blob = nullptr;
  size_t seen_size = 0;
  // The lambda holds references to this function's locals, so it has to be uninstalled before the
  // test returns.
  vhost::set_decrypt_verifier([&](const void* b, size_t n, void* o, size_t on) {
    seen_blob = b;
    seen_size = n;
    // Keeps the copy inside the output buffer. With n = 4, the later call with on = 2 ends here.
    if (on < n) return false;
    std::memcpy(o, b, n);
    return true;
  });
  EXPECT_TRUE(fn(blob, sizeof(blob), out, sizeof(out)));
  EXPECT_EQ(seen_blob, blob);
  EXPECT_EQ(seen_size, 4u);
  EXPECT_EQ(out[3], 4);
  EXPECT_FALSE(fn(blob, sizeof(blob), out, 2)) << "the verifier's answer comes back unchanged";
  // This verifier would accept an empty blob, since 8 < 0 is false, so the expected refusal has to
  // come from the export itself.
  EXPECT_FALSE(fn(nullptr, 0, out, sizeof(out)));
  vhost::set_decrypt_verifier(nullptr);
  EXPECT_FALSE(fn(blob, sizeof(blob), out, sizeof(out)));
}

}  // namespace
