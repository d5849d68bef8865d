// Velloran.so as the host and the driver see it: its exported names, and the node types it registers.

#include "DDImage/Op.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

namespace velloran {
namespace {

// Dynamic symbols defined by `library`, name -> nm type letter.
std::map<std::string, char> defined_dynamic_symbols(const std::string& library) {
  std::map<std::string, char> symbols;
  const std::string command = "nm -D --defined-only '" + library + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return symbols;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe)) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (fields >> address >> type >> name) symbols[name] = type[0];
  }
  pclose(pipe);
  return symbols;
}

TEST(PluginModule, ExportsTheHostAndDriverEntryPointsUndecorated) {
  const std::map<std::string, char> symbols = defined_dynamic_symbols(VELLORAN_PLUGIN_FILE);
  ASSERT_FALSE(symbols.empty()) << "nm -D found nothing in " << VELLORAN_PLUGIN_FILE;
  EXPECT_EQ(symbols.count("GetVendorID"), 1u);
  EXPECT_EQ(symbols.count("DecryptVendorHandshake"), 1u);
  ASSERT_EQ(symbols.count("NvOptimusEnablementCuda"), 1u);
  EXPECT_EQ(symbols.at("GetVendorID"), 'T');
  EXPECT_EQ(symbols.at("DecryptVendorHandshake"), 'T');
  // A data object, not code.
  EXPECT_NE(std::string("DdRrBbGg").find(symbols.at("NvOptimusEnablementCuda")), std::string::npos);
}

TEST(PluginModule, EntryPointsAnswerThroughDlsym) {
  void* plugin = dlopen(VELLORAN_PLUGIN_FILE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(plugin, nullptr) << dlerror();
  const auto* optimus = static_cast<const int32_t*>(dlsym(plugin, "NvOptimusEnablementCuda"));
  ASSERT_NE(optimus, nullptr);
  EXPECT_EQ(*optimus, 1);
  const auto vendor = reinterpret_cast<int32_t (*)()>(dlsym(plugin, "GetVendorID"));
  ASSERT_NE(vendor, nullptr);
  EXPECT_EQ(vendor(), VELLORAN_EXPECTED_VENDOR_ID);
  dlclose(plugin);
}

TEST(PluginModule, RegistersTheFlowNodeThenTheWarpNode) {
  auto registered = [](const char* name) { return DD::Image::Op::Description::find(name) != nullptr; };
  void* plugin = dlopen(VELLORAN_PLUGIN_FILE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(plugin, nullptr) << dlerror();

  std::vector<std::pair<std::string, std::string>> ours;
  for (int i = 0; const DD::Image::Op::Description* d = DD::Image::Op::Description::find(i); ++i) {
    const std::string name = d->name ? d->name : "";
    if (name == "Velloran" || name == "VelloranWarp") ours.emplace_back(name, d->menu ? d->menu : "");
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Velloran", "Tessarine/Velloran"}, {"VelloranWarp", "Transform/VelloranWarp"}};
  EXPECT_EQ(ours, expected);
  dlclose(plugin);
  // Unloading the plug-in withdraws its registrations. The dynamic loader keeps a library that holds
  // unique C++ symbols loaded for good; then its registrations rightly stay.
  void* still_loaded = dlopen(VELLORAN_PLUGIN_FILE, RTLD_NOW | RTLD_NOLOAD);
  if (still_loaded) {
    dlclose(still_loaded);
    return;
  }
  EXPECT_FALSE(registered("Velloran"));
  EXPECT_FALSE(registered("VelloranWarp"));
}

}  // namespace
}  // namespace velloran
