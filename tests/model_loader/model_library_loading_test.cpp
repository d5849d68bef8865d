// Finding and loading the model library by path, and resolving its getters.

#include "model_loader/model_library.h"
#include "model_loader/model_loader.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace velloran {
namespace {

class ModelLibraryLoading : public ::testing::Test {
 protected:
  void SetUp() override { detail::forget_model_library_for_tests(); }
  void TearDown() override { detail::forget_model_library_for_tests(); }
};

TEST(ModelLibraryPath, TakesThePluginsDirectory) {
  const std::pair<const char*, std::string> cases[] = {
      {"/opt/nuke/plugins/Velloran.so", "/opt/nuke/plugins/VelloranModels.so"},
      {"/opt/nuke//plugins//Velloran.so", "/opt/nuke//plugins//VelloranModels.so"},
      {"relative/dir/Velloran.so", "relative/dir/VelloranModels.so"},
      {"/Velloran.so", "/VelloranModels.so"},
      {"/opt/plugins/", "/opt/plugins/VelloranModels.so"},
      // No directory: the bare name, searched by the dynamic loader's default rules.
      {"Velloran.so", "VelloranModels.so"},
      {"", "VelloranModels.so"},
      {nullptr, "VelloranModels.so"},
  };
  for (const auto& [plugin, expected] : cases) {
    EXPECT_EQ(detail::model_library_path(plugin), expected) << (plugin ? plugin : "(null)");
  }
}

TEST_F(ModelLibraryLoading, MissingLibraryIsReportedOnStandardErrorAndRetried) {
  const std::string plugin = std::string(VELLORAN_EMPTY_DIR) + "/Velloran.so";
  for (int attempt = 0; attempt < 2; ++attempt) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(load_model_library(plugin.c_str()));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    const std::string head = "[Velloran] Failed to load VelloranModels.so\n  plugin_path: " + plugin +
                             "\n  models_path: " + VELLORAN_EMPTY_DIR + "/VelloranModels.so\n  dlerror: ";
    ASSERT_EQ(err.rfind(head, 0), 0u) << err;
    EXPECT_NE(err.find("VelloranModels.so", head.size()), std::string::npos) << "dlerror text: " << err;
    EXPECT_EQ(detail::model_library_handle(), nullptr);
  }
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(load_model_library(nullptr));
  EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind(
                "[Velloran] Failed to load VelloranModels.so\n  plugin_path: (null)\n  models_path: "
                "VelloranModels.so\n",
                0),
            0u);
}

// A library cut short still maps (the loader trusts its program headers), and reading an archive past the
// end of the file would raise SIGBUS: such a file is refused before it is loaded.
TEST_F(ModelLibraryLoading, LibraryCutShortIsRefusedBeforeLoading) {
  const std::string source = std::string(VELLORAN_FIXTURE_LIBRARY_DIR) + "/VelloranModels.so";
  std::ifstream in(source, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 20000u);
  const std::string dir = std::string(VELLORAN_EMPTY_DIR) + "/../cut_short_library";
  mkdir(dir.c_str(), 0755);
  for (const size_t kept : {bytes.size() / 2, bytes.size() - 10240}) {
    {
      std::ofstream out(dir + "/VelloranModels.so", std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(kept));
    }
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(load_model_library((dir + "/Velloran.so").c_str())) << kept << " bytes";
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("[Velloran] Failed to load VelloranModels.so\n", 0), 0u) << err;
    EXPECT_NE(err.find("the file is " + std::to_string(kept) + " bytes"), std::string::npos) << err;
    EXPECT_NE(err.find("(cut short?)"), std::string::npos) << err;
    EXPECT_EQ(detail::model_library_handle(), nullptr);
  }
  // The whole file loads from the same place. Then it is cut short on disk (a reinstall over the running
  // copy): the last archive's pages are gone and reading it is refused instead of faulting, while the first
  // archive is still whole. Truncating a loaded library also drops its relocated pages, so this part runs in
  // a child process that leaves without running the library's finalisers.
  {
    std::ofstream out(dir + "/VelloranModels.so", std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const auto load_cut_and_check = [&]() -> int {
    if (!load_model_library((dir + "/Velloran.so").c_str())) return 2;
    const detail::ModelGetters getters = detail::resolve_model_getters();
    if (!getters.complete()) return 3;
    if (truncate((dir + "/VelloranModels.so").c_str(), static_cast<off_t>(bytes.size() - 10240)) != 0)
      return 4;
    uint64_t size = 0;
    const unsigned char* first = getters.A(&size);
    try {
      detail::check_archive_in_file(first, size);
    } catch (const std::exception&) {
      return 5;
    }
    const unsigned char* last = getters.masking(&size);
    try {
      detail::check_archive_in_file(last, size);
    } catch (const std::runtime_error& e) {
      return std::string(e.what()).find("cut short or replaced since it was loaded") != std::string::npos ? 0
                                                                                                          : 6;
    }
    return 7;
  };
  EXPECT_EXIT(std::_Exit(load_cut_and_check()), ::testing::ExitedWithCode(0), "");
}

TEST_F(ModelLibraryLoading, LoadsOnceAndResolvesTheFourGetters) {
  const std::string plugin = std::string(VELLORAN_FIXTURE_LIBRARY_DIR) + "/Velloran.so";
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(load_model_library(plugin.c_str()));
  void* handle = detail::model_library_handle();
  ASSERT_NE(handle, nullptr);
  // Already loaded: any path, even none, answers true at once.
  EXPECT_TRUE(load_model_library(nullptr));
  EXPECT_EQ(detail::model_library_handle(), handle);
  const detail::ModelGetters getters = detail::resolve_model_getters();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(getters.complete());
  EXPECT_EQ(detail::model_getters().A, getters.A);
  uint64_t size = 0;
  const unsigned char* archive = getters.A(&size);
  EXPECT_GT(size, 100u);
  EXPECT_EQ(archive[0], 'P');
  EXPECT_EQ(archive[1], 'K');
}

TEST_F(ModelLibraryLoading, MissingGettersAreNamed) {
  const std::string plugin = std::string(VELLORAN_PARTIAL_LIBRARY_DIR) + "/Velloran.so";
  ASSERT_TRUE(load_model_library(plugin.c_str()));
  ::testing::internal::CaptureStderr();
  const detail::ModelGetters getters = detail::resolve_model_getters();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(getters.complete());
  EXPECT_NE(getters.A, nullptr);
  size_t from = 0;
  for (const char* name : {"pm_get_model_AAA", "pm_get_model_AA", "pm_get_model_masking"}) {
    const std::string line = std::string("[Velloran] dlsym failed for ") + name + " (";
    const size_t at = err.find(line, from);
    ASSERT_NE(at, std::string::npos) << name << " in\n" << err;
    from = at + line.size();
  }
  EXPECT_EQ(err.find("pm_get_model_A ("), std::string::npos);
}

}  // namespace
}  // namespace velloran
