#include "model_loader/model_library.h"

#include "model_loader/model_loader.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace velloran {

namespace {

// Every open of every flow node writes the same values here, possibly from several host threads.
std::atomic<void*> g_library_handle{nullptr};
std::atomic<detail::ModelGetter> g_getter_AAA{nullptr};
std::atomic<detail::ModelGetter> g_getter_AA{nullptr};
std::atomic<detail::ModelGetter> g_getter_A{nullptr};
std::atomic<detail::ModelGetter> g_getter_masking{nullptr};

// True when `path` holds every byte its loadable segments map. The dynamic loader maps a shared object by
// its program headers without looking at the file's length; a library cut short (a broken copy or download)
// then loads, and the first read of an archive past the end of the file kills the process with SIGBUS.
// A path the file system cannot open is left to dlopen's own error.
bool file_covers_its_segments(const std::string& path, std::string& why) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return true;
  struct stat status {};
  const bool sized = fstat(fileno(file), &status) == 0;
  const uint64_t file_size = sized ? static_cast<uint64_t>(status.st_size) : 0;
  Elf64_Ehdr header{};
  bool ok = sized && std::fread(&header, sizeof header, 1, file) == 1;
  uint64_t needed = sizeof header;
  if (ok && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == ELFCLASS64) {
    needed = std::max<uint64_t>(needed, header.e_phoff + uint64_t(header.e_phnum) * sizeof(Elf64_Phdr));
    for (int i = 0; ok && i < header.e_phnum; ++i) {
      Elf64_Phdr segment{};
      ok =
          std::fseek(file, static_cast<long>(header.e_phoff + uint64_t(i) * sizeof segment), SEEK_SET) == 0 &&
          std::fread(&segment, sizeof segment, 1, file) == 1;
      if (ok && segment.p_type == PT_LOAD) needed = std::max(needed, segment.p_offset + segment.p_filesz);
    }
  }
  std::fclose(file);
  if (ok && needed <= file_size) return true;
  why = "the file is " + std::to_string(file_size) + " bytes but its contents need " +
        std::to_string(needed) + " (cut short?)";
  return false;
}

// Where the archive at `address` ends in the file of the loaded object that maps it.
struct ArchivePlace {
  uintptr_t address = 0;
  uint64_t size = 0;
  std::string file;       // empty when no loaded object's file maps the address
  uint64_t file_end = 0;  // file offset just past the archive's last byte
};

int find_archive_place(struct dl_phdr_info* info, size_t, void* data) {
  auto* place = static_cast<ArchivePlace*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    if (place->address < start || place->address - start >= segment.p_filesz) continue;
    place->file = info->dlpi_name ? info->dlpi_name : "";
    place->file_end = segment.p_offset + (place->address - start) + place->size;
    return 1;
  }
  return 0;
}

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

void check_archive_in_file(const unsigned char* address, uint64_t size) {
  ArchivePlace place;
  place.address = reinterpret_cast<uintptr_t>(address);
  place.size = size;
  dl_iterate_phdr(find_archive_place, &place);
  if (place.file.empty()) return;
  struct stat status {};
  if (stat(place.file.c_str(), &status) != 0) return;
  if (static_cast<uint64_t>(status.st_size) >= place.file_end) return;
  throw std::runtime_error("the archive needs " + std::to_string(place.file_end) + " bytes of " + place.file +
                           ", which now holds " + std::to_string(status.st_size) +
                           " (cut short or replaced since it was loaded?)");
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
  std::string why;
  // A bare name is found by the loader's search, not in the current directory: nothing to check here then.
  const bool has_directory = library_path.find('/') != std::string::npos;
  if (has_directory && !file_covers_its_segments(library_path, why)) {
    std::fprintf(stderr, "[Velloran] Failed to load %s\n  plugin_path: %s\n  models_path: %s\n  reason: %s\n",
                 detail::model_library_file_name, plugin_path ? plugin_path : "(null)", library_path.c_str(),
                 why.c_str());
    return false;
  }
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
