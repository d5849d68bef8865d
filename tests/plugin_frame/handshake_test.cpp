// The vendor handshake against stand-in host libraries, and the exported entry points of a default build.

#include "plugin_frame/handshake.h"

#include "vhost/Engine.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
int32_t GetVendorID();
bool DecryptVendorHandshake(unsigned char* output, std::size_t output_size);
}

namespace velloran {
namespace {

// The stand-ins are found by their SONAMEs once loaded, the way the real host library is.
constexpr const char* kDecryptHost = "libvelloran_fake_host_decrypt.so";
constexpr const char* kPlainHost = "libvelloran_fake_host_plain.so";

bool is_loaded(const char* soname) {
  void* handle = dlopen(soname, RTLD_LAZY | RTLD_NOLOAD);
  if (!handle) return false;
  dlclose(handle);
  return true;
}

void* load(const char* path) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(handle, nullptr) << dlerror();
  return handle;
}

template <class F>
F symbol(void* handle, const char* name) {
  return reinterpret_cast<F>(dlsym(handle, name));
}

// The first blob handed over in this process is the one every later call passes on.
std::vector<unsigned char> issued_blob(unsigned char seed = 1) {
  std::vector<unsigned char> blob(detail::handshake_blob_size);
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<unsigned char>(seed + i * 7);
  return blob;
}

TEST(Handshake, HostLibraryIsOnlyLookedUpNeverLoaded) {
  const std::vector<unsigned char> blob = issued_blob();
  std::vector<unsigned char> output(2048);
  ASSERT_FALSE(is_loaded(kDecryptHost));
  EXPECT_FALSE(
      detail::decrypt_handshake(kDecryptHost, {blob.data(), blob.size()}, output.data(), output.size()));
  EXPECT_FALSE(is_loaded(kDecryptHost));

  // Loaded but without the decrypt function.
  void* plain = load(VELLORAN_FAKE_HOST_PLAIN);
  EXPECT_FALSE(
      detail::decrypt_handshake(kPlainHost, {blob.data(), blob.size()}, output.data(), output.size()));
  dlclose(plain);
}

TEST(Handshake, BlobIsCopiedOnceAndPassedToTheHostUnchanged) {
  void* host = load(VELLORAN_FAKE_HOST_DECRYPT);
  ASSERT_NE(host, nullptr);
  const auto calls = symbol<int (*)()>(host, "fake_host_calls");
  const auto last_blob = symbol<const unsigned char* (*)()>(host, "fake_host_last_blob");
  const auto last_size = symbol<std::size_t (*)()>(host, "fake_host_last_blob_size");
  const auto first_byte = symbol<unsigned char (*)()>(host, "fake_host_first_byte");

  const std::vector<unsigned char> blob = issued_blob();
  std::vector<unsigned char> output(2048, 0);
  ASSERT_TRUE(
      detail::decrypt_handshake(kDecryptHost, {blob.data(), blob.size()}, output.data(), output.size()));
  EXPECT_EQ(calls(), 1);
  const unsigned char* first_address = last_blob();
  EXPECT_NE(first_address, blob.data());  // the process-wide copy, not the caller's bytes
  EXPECT_EQ(last_size(), detail::handshake_blob_size);
  EXPECT_EQ(output[0], static_cast<unsigned char>(blob[0] ^ 0x5A));
  EXPECT_EQ(output[1189], static_cast<unsigned char>(blob[1189] ^ 0x5A));

  // Later calls reuse the first copy, even when handed other bytes.
  const std::vector<unsigned char> other = issued_blob(99);
  EXPECT_TRUE(
      detail::decrypt_handshake(kDecryptHost, {other.data(), other.size()}, output.data(), output.size()));
  EXPECT_EQ(calls(), 2);
  EXPECT_EQ(last_blob(), first_address);
  EXPECT_EQ(last_size(), detail::handshake_blob_size);
  EXPECT_EQ(first_byte(), blob[0]);

  // The host's answer comes back unchanged: this one refuses a buffer that is too small.
  std::vector<unsigned char> small(16);
  EXPECT_FALSE(
      detail::decrypt_handshake(kDecryptHost, {blob.data(), blob.size()}, small.data(), small.size()));
  EXPECT_EQ(calls(), 3);
  dlclose(host);
}

TEST(Handshake, ReachesTheRealHostLibraryByItsName) {
  // This test program links libDDImage, as the host process does.
  ASSERT_TRUE(is_loaded(detail::host_library_name));
  const std::vector<unsigned char> blob = issued_blob();
  std::vector<unsigned char> output(2048);
  const void* seen_blob = nullptr;
  size_t seen_size = 0;
  vhost::set_decrypt_verifier([&](const void* b, size_t n, void* out, size_t out_size) {
    seen_blob = b;
    seen_size = n;
    return out == output.data() && out_size == output.size();
  });
  EXPECT_TRUE(detail::decrypt_handshake(detail::host_library_name, {blob.data(), blob.size()}, output.data(),
                                        output.size()));
  EXPECT_EQ(seen_size, detail::handshake_blob_size);
  ASSERT_NE(seen_blob, nullptr);
  EXPECT_EQ(std::memcmp(seen_blob, blob.data(), blob.size()), 0);
  vhost::set_decrypt_verifier(nullptr);
}

TEST(Handshake, DefaultBuildHasNoBlobAndNoVendorId) {
  ASSERT_EQ(detail::embedded_handshake_blob().size, 0u) << "configured with VELLORAN_HANDSHAKE_BLOB";
  std::vector<unsigned char> output(2048);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(DecryptVendorHandshake(output.data(), output.size()));
  EXPECT_FALSE(DecryptVendorHandshake(nullptr, 0));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(GetVendorID(), GetVendorID());
  EXPECT_EQ(GetVendorID(), VELLORAN_EXPECTED_VENDOR_ID);
}

}  // namespace
}  // namespace velloran
