// The standalone host engine: drives ops the way the compositing host does.
//
// Ownership: an Engine owns its Nodes and every op it creates. Ops of a graph live at places: the
// op rendered for a node is the root place; split copy k of its input n is the place below it,
// and so on. Each place keeps its op object from frame to frame: a new frame sets the op's output
// context, runs a store pass and validates again only when the op's hash changed. The first place a
// node occupies uses the node's panel op. Places that disappear (a split count dropped) have their
// ops closed and destroyed.
//
// Render of one plane (render(), or op_at() + Iop::fetchPlane() from an output op):
//   tree update -> validate(true) of the root -> requests -> _open -> renderStripe of whole planes.
// Errors raised with Op::error stop the render (aborted() becomes true everywhere) and come back
// as "<node name>: <message>".
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DDImage/ChannelSet.h"
#include "DDImage/Format.h"
#include "DDImage/ImagePlane.h"
#include "DDImage/OutputContext.h"
#include "vhost/Node.h"

namespace DD {
namespace Image {
class Op;
class Iop;
}  // namespace Image
}  // namespace DD

namespace vhost {

namespace detail {
struct EngineState;
}

// An error or warning raised by an op.
struct OpMessage {
  std::string node;     // node name ("" for ops without a node)
  std::string message;  // text given to Op::error / Op::warning
  std::string text() const { return node.empty() ? message : node + ": " + message; }
};

class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The engine of ops made without a Node (and of the process-wide services).
  static Engine& default_engine();

  // --- node classes (registered by Op::Description: plug-ins and built-ins alike) ---
  static bool class_exists(const std::string& name);
  static std::vector<std::string> class_names();

  // --- graph ---
  // Creates a node of a registered class. The build function runs now, followed by the knobs
  // making pass. `name` must be unique; empty picks "<Class><n>". Returns nullptr with a message in
  // `error` for an unknown class, a duplicate name or a build function that threw / returned null.
  Node* create_node(const std::string& class_name, const std::string& name, std::string* error = nullptr);
  Node* find_node(const std::string& name) const;
  std::vector<Node*> nodes() const;
  // Disconnects and destroys the node (closing its ops).
  void delete_node(Node* node);

  // --- project settings (a script's Root) ---
  void set_root_format(const DD::Image::Format& f);
  const DD::Image::Format& root_format() const;
  void set_frame_range(int first, int last);
  int first_frame() const;
  int last_frame() const;

  // --- rendering ---
  // Brings the op tree below `node` up to date for `context` and returns the root op, validated
  // (for real). Clears the errors and the error-abort of the previous render first (a user
  // abort() stays). Returns nullptr with the message in `error` when the tree cannot be built or
  // validation raised an error.
  DD::Image::Op* op_at(Node* node, const DD::Image::OutputContext& context, std::string* error = nullptr);
  DD::Image::Op* op_at(Node* node, double frame, std::string* error = nullptr);
  // Renders `channels` of `node` at `frame` into `plane`. The plane keeps its bounds and layout when
  // it has channels set already; a default-constructed plane becomes the node's bounding box,
  // unpacked, with `channels`. Returns false with "<node>: <message>" in `error` on failure.
  bool render(Node* node, double frame, const DD::Image::ChannelSet& channels, DD::Image::ImagePlane& plane,
              std::string* error = nullptr);
  // Errors and warnings raised since the last op_at() / render() began.
  std::vector<OpMessage> errors() const;
  std::vector<OpMessage> warnings() const;
  // Calls _close() on every open op (the host's end of a render job). Ops reopen when used again.
  void close_all();

  // --- abort and progress ---
  // Makes Op::aborted() true for every op of this engine until clear_abort(). Safe from a signal
  // handler (one atomic store).
  void abort();
  void clear_abort();
  bool aborted() const;
  // Called from Op::progressFraction with the node's name and a fraction in [0, 1].
  void set_progress_callback(std::function<void(const std::string& node, double fraction)> cb);
  // Called for every Op::warning (default: printed to standard error as "Warning: <node>: ...").
  void set_warning_callback(std::function<void(const OpMessage&)> cb);

  // --- plane cache (rendered planes keyed by op hash, frame, channels, box and layout) ---
  void set_plane_cache_limit(size_t bytes);  // default 512 MB; 0 disables caching
  size_t plane_cache_limit() const;
  size_t plane_cache_usage() const;
  void clear_plane_cache();
  // Called for every Iop::fetchPlane with the op and the plane it filled.
  void set_fetch_observer(std::function<void(const DD::Image::Iop&, const DD::Image::ImagePlane&)> cb);
  // Number of renderStripe / engine passes made (not cache hits) since the engine was made.
  size_t render_count() const;

 private:
  friend struct detail::OpAccess;
  std::unique_ptr<detail::EngineState> state_;
};

// --- process services ---
// Plug-in path searched by plugin_find(); replaces the current list.
void set_plugin_path(const std::vector<std::string>& dirs);
// Loads one plug-in file with dlopen (RTLD_NOW | RTLD_GLOBAL) so its Op::Descriptions register.
// Returns false with "<file>: <dlerror text>" in `error`. Loading the same file twice is a no-op.
bool load_plugin(const std::string& path, std::string* error = nullptr);
// Loads every "*.so" file of `dir` in name order; returns how many loaded, failures in `errors`.
int load_plugin_directory(const std::string& dir, std::vector<std::string>* errors = nullptr);
// Paths of the plug-in files loaded so far.
std::vector<std::string> loaded_plugins();
// What Application::IsGUIActive() answers (default false).
void set_gui_active(bool active);
// The check behind the exported C function DD_Image_Decrypt(blob, blob_size, out, out_size).
// Without a verifier the function returns false.
using DecryptVerifier = std::function<bool(const void* blob, size_t blob_size, void* out, size_t out_size)>;
void set_decrypt_verifier(DecryptVerifier v);

}  // namespace vhost

extern "C" bool DD_Image_Decrypt(const void* blob, size_t blob_size, void* out, size_t out_size);
