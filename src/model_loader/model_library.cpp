#include "model_loader/model_library.h"

#include "model_loader/model_loader.h"

#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <cstdio>

namespace velloran {

namespace {

// Every open of every flow node writes the same values here, possibly from several host threads.
std::atomic<void*> g_library_handle{nullptr};
std::atomic<detail::ModelGetter> g_getter_AAA{nullptr};
std::atomic<detail::ModelGetter> g_getter_AA{nullptr};
std::atomic<detail::ModelGetter> g_getter_A{nullptr};
std::atomic<detail::ModelGetter> g_getter_masking{nullptr};

detail::ModelGetter resolve_one(void* handle, const char* name) {
  dlerror();
  void* symbol = dlsym(handle, name);
  if (!symbol) {
    const char* text = dlerror();
    std::fprintf(stderr, "[Velloran] dlsym failed for %s (%s)\n", name, text ? text : "symbol is null");
    return nullptr;
  }
  return reinterpret_cast<detail::ModelGetter>(symbol);
}

}  // namespace

namespace detail {

std::string model_library_path(const char* plugin_path) {
  const std::string path = plugin_path ? plugin_path : "";
  const std::size_t separator = path.find_last_of('/');
  if (separator == std::string::npos) return model_library_file_name;
  std::string directory = path.substr(0, separator);
  // A plug-in at the file-system root keeps "/" as its directory.
  if (directory.empty()) return std::string("/") + model_library_file_name;
  return directory + "/" + model_library_file_name;
}

void* model_library_handle() {
  return g_library_handle.load();
}

ModelGetters resolve_model_getters() {
  void* handle = g_library_handle.load();
  ModelGetters getters;
  getters.AAA = resolve_one(handle, variant_facts(FlowVariant::AAA).getter);
  getters.AA = resolve_one(handle, variant_facts(FlowVariant::AA).getter);
  getters.A = resolve_one(handle, variant_facts(FlowVariant::A).getter);
  getters.masking = resolve_one(handle, matte_getter_name);
  g_getter_AAA = getters.AAA;
  g_getter_AA = getters.AA;
  g_getter_A = getters.A;
  g_getter_masking = getters.masking;
  return getters;
}

ModelGetters model_getters() {
  ModelGetters getters;
  getters.AAA = g_getter_AAA.load();
  getters.AA = g_getter_AA.load();
  getters.A = g_getter_A.load();
  getters.masking = g_getter_masking.load();
  return getters;
}

void forget_model_library_for_tests() {
  g_library_handle = nullptr;
  g_getter_AAA = g_getter_AA = g_getter_A = g_getter_masking = nullptr;
}

}  // namespace detail

bool load_model_library(const char* plugin_path) {
  if (g_library_handle.load()) return true;

  const std::string library_path = detail::model_library_path(plugin_path);
  // RTLD_LOCAL: the getters are reached through dlsym only. The library is never closed.
  void* handle = dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle) {
    g_library_handle = handle;
    // The loaded file's name is not needed further; reading it only reports a broken loader state.
    struct link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map) {
      const char* text = dlerror();
      std::fprintf(stderr, "[Velloran] dlinfo failed (%s)\n", text ? text : "Unknown error");
    }
    return true;
  }

  const char* text = dlerror();
  std::fprintf(stderr, "[Velloran] Failed to load %s\n  plugin_path: %s\n  models_path: %s\n  dlerror: %s\n",
               detail::model_library_file_name, plugin_path ? plugin_path : "(null)", library_path.c_str(),
               text ? text : "Unknown error");
  return false;
}

}  // namespace velloran
