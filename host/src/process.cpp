// Process services: the plug-in path and loader, Application facts, DD_Image_Decrypt.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "DDImage/Application.h"
#include "DDImage/plugins.h"
#include "detail/plugin_file.h"
#include "vhost/Engine.h"

namespace {

struct Process {
  std::mutex mutex;
  std::vector<std::string> path;
  std::vector<const char*> path_cstr;
  std::vector<std::string> loaded;  // files loaded by this host, in load order
  std::vector<void*> handles;
  std::vector<std::string*> found;  // texts returned by plugin_find (kept until exit)
  bool gui = false;
  vhost::DecryptVerifier verifier;
};

Process& process() {
  static Process* p = new Process;
  return *p;
}

bool is_file(const std::string& f) {
  struct stat st;
  return ::stat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string base_name(const std::string& f) {
  size_t s = f.rfind('/');
  return s == std::string::npos ? f : f.substr(s + 1);
}

std::string real_path(const std::string& f) {
  char buf[4096];
  return ::realpath(f.c_str(), buf) ? std::string(buf) : f;
}

const char* keep(Process& p, const std::string& s) {
  for (const std::string* k : p.found)
    if (*k == s) return k->c_str();
  p.found.push_back(new std::string(s));
  return p.found.back()->c_str();
}

// Candidate file names for `name` with the extensions, the plain name first.
std::vector<std::string> candidates(const char* name, const char* const* extensions) {
  std::vector<std::string> out{name};
  if (!extensions) extensions = DD::Image::plugin_default_extensions();
  for (const char* const* e = extensions; e && *e; ++e) out.push_back(std::string(name) + *e);
  return out;
}

const char* find_locked(Process& p, const char* name, const char* const* extensions) {
  if (!name || !*name) return nullptr;
  std::vector<std::string> names = candidates(name, extensions);
  for (const std::string& f : p.loaded)
    for (const std::string& n : names)
      if (base_name(f) == n) return keep(p, f);
  for (const std::string& dir : p.path)
    for (const std::string& n : names) {
      std::string f = dir + "/" + n;
      if (is_file(f)) return keep(p, real_path(f));
    }
  return nullptr;
}

}  // namespace

namespace DD {
namespace Image {

const char* const* plugin_default_extensions() {
  static const char* const ext[] = {".so", nullptr};
  return ext;
}

const char* plugin_find(const char* name, const char* const* extensions) {
  Process& p = process();
  std::lock_guard<std::mutex> lock(p.mutex);
  return find_locked(p, name, extensions);
}

const char* plugin_load(const char* name, const char* altname) {
  const char* path = plugin_find(name);
  if (!path && altname) path = plugin_find(altname);
  if (!path) {
    std::cerr << "plugin_load: " << (name ? name : "(null)") << ": not found on the plug-in path"
              << std::endl;
    return nullptr;
  }
  std::string error;
  if (!vhost::load_plugin(path, &error)) {
    std::cerr << "plugin_load: " << error << std::endl;
    return nullptr;
  }
  return path;
}

const char* plugin_path(int n) {
  const auto& l = getPluginPath();
  return n >= 0 && n < int(l.size()) ? l[size_t(n)] : nullptr;
}

const std::vector<const char*>& getPluginPath() {
  Process& p = process();
  std::lock_guard<std::mutex> lock(p.mutex);
  return p.path_cstr;
}

namespace Application {
bool IsGUIActive() {
  return process().gui;
}
bool UsingGUILicense() {
  return process().gui;
}
bool IsNukeX() {
  return false;
}
bool IsNukeAssist() {
  return false;
}
bool IsNukePLE() {
  return false;
}
bool IsNukeIndie() {
  return false;
}
const char* GetProductName() {
  return "velloran-render";
}
}  // namespace Application

}  // namespace Image
}  // namespace DD

namespace vhost {

void set_plugin_path(const std::vector<std::string>& dirs) {
  Process& p = process();
  std::lock_guard<std::mutex> lock(p.mutex);
  p.path = dirs;
  p.path_cstr.clear();
  for (const std::string& d : p.path) p.path_cstr.push_back(d.c_str());
}

bool load_plugin(const std::string& path, std::string* error) {
  Process& p = process();
  std::string full = real_path(path);
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    if (std::find(p.loaded.begin(), p.loaded.end(), full) != p.loaded.end()) return true;
  }
  if (!is_file(full)) {
    if (error) *error = path + ": no such file";
    return false;
  }
  // dlopen runs a library's initialisers: check that it is a plug-in before any of its code runs.
  std::string why;
  if (!detail::is_plugin_file(full, &why)) {
    if (error) *error = path + ": " + why;
    return false;
  }
  // Static initialisers of the library register its Op::Descriptions during dlopen.
  void* h = ::dlopen(full.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!h) {
    const char* why = ::dlerror();
    if (error) *error = path + ": " + (why ? why : "dlopen failed");
    return false;
  }
  std::lock_guard<std::mutex> lock(p.mutex);
  p.loaded.push_back(full);
  p.handles.push_back(h);  // plug-ins stay loaded until exit, as in the host
  return true;
}

int load_plugin_directory(const std::string& dir, std::vector<std::string>* errors) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errors) errors->push_back(dir + ": cannot open directory");
    return 0;
  }
  std::vector<std::string> files;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.size() > 3 && n.compare(n.size() - 3, 3, ".so") == 0) files.push_back(dir + "/" + n);
  }
  ::closedir(d);
  std::sort(files.begin(), files.end());
  int count = 0;
  for (const std::string& f : files) {
    std::string err;
    if (load_plugin(f, &err))
      ++count;
    else if (errors)
      errors->push_back(err);
  }
  return count;
}

std::vector<std::string> loaded_plugins() {
  Process& p = process();
  std::lock_guard<std::mutex> lock(p.mutex);
  return p.loaded;
}

void set_gui_active(bool active) {
  process().gui = active;
}

void set_decrypt_verifier(DecryptVerifier v) {
  Process& p = process();
  std::lock_guard<std::mutex> lock(p.mutex);
  p.verifier = std::move(v);
}

}  // namespace vhost

extern "C" __attribute__((visibility("default"))) bool DD_Image_Decrypt(const void* blob, size_t blob_size,
                                                                        void* out, size_t out_size) {
  vhost::DecryptVerifier v;
  {
    Process& p = process();
    std::lock_guard<std::mutex> lock(p.mutex);
    v = p.verifier;
  }
  if (!v || !blob || !out) return false;
  return v(blob, blob_size, out, out_size);
}
