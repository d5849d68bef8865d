/*
 * Turns the written text of a script's knobs into their values. resolve_knob_values takes the Root
 * first, because its first frame sets the frame for the nodes, and then the known nodes. A fresh
 * Evaluator computes each value along one of three paths, expression list, Tcl or plain text, and
 * a reference met on the first two leads back into knob_value for the knob it names. Evaluation
 * reads ScriptKnob::written while results go to value, so the order of knobs does not matter and
 * animated_value can repeat the work at another frame.
 */
#include "script/knob_values.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

#include "script/knob_expression.h"
#include "script/tcl_substitution.h"

namespace vhost {
namespace {

// Deeper chains of knobs reading knobs are loops.
constexpr int kMaxReferenceDepth = 32;

// Knobs that hold text for people or Python code; the host shows or runs them, never evaluates
// them into a value.
bool is_text_knob(const std::string& name) {
  static const char* const kNames[] = {"label",
                                       "help",
                                       "tooltip",
                                       "note_font",
                                       "autolabel",
                                       "onCreate",
                                       "onDestroy",
                                       "knobChanged",
                                       "updateUI",
                                       "beforeRender",
                                       "beforeFrameRender",
                                       "afterFrameRender",
                                       "afterRender",
                                       "onScriptLoad",
                                       "onScriptSave",
                                       "onScriptClose",
                                       "afterBackgroundRender",
                                       "afterBackgroundFrameRender",
                                       "filenameFilter"};
  for (const char* k : kNames) {
    if (name == k) return true;
  }
  return false;
}

// Root knobs this host reads; the others keep their text.
bool is_used_root_knob(const std::string& name) {
  return name == "first_frame" || name == "last_frame" || name == "fps" || name == "format" ||
         name == "project_directory" || name == "OCIO_config" || name == "customOCIOConfigPath" ||
         name == "colorManagement" || name == "int8Lut" || name == "int16Lut" || name == "floatLut" ||
         name == "logLut" || name == "workingSpaceLUT";
}

bool is_file_knob(const ScriptNode& node, const std::string& knob) {
  return knob == "file" && (node.class_name == "Read" || node.class_name == "Write");
}

bool is_number(std::string_view text) {
  // std::from_chars does not accept a leading '+', so it is taken off first. A lone `+` becomes
  // empty and is refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// The elements of a braced multi-value text: `{curve x1 0 x10 1} 4` gives "{curve x1 0 x10 1}", "4".
// Returns false when the text is not such a list (unbalanced braces).
bool list_elements(std::string_view text, std::vector<std::string_view>& out) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    if (i >= text.size()) break;
    const size_t begin = i;
    if (text[i] == '{') {
      int depth = 0;
      for (; i < text.size(); ++i) {
        if (text[i] == '{') ++depth;
        if (text[i] == '}' && --depth == 0) break;
      }
      // The text ended before the braces closed, as in `{a {b}`. Otherwise i stands on the closing
      // brace and the step below moves past it.
      if (i >= text.size()) return false;
      ++i;
    } else {
      while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n' && text[i] != '\r') ++i;
    }
    // The views point into `text`, which must outlive them. An element has at least one character,
    // so callers can look at front() without a check.
    out.push_back(text.substr(begin, i - begin));
  }
  return true;
}

// A value of expressions: at least one braced element, every other element a number.
bool is_expression_list(const ScriptKnob& knob, std::vector<std::string_view>& elements) {
  // The reader has already removed the outer braces: `{{frame-1}}` arrives here as `{frame-1}`.
  // Without an inner brace there is no expression to evaluate.
  if (!knob.braced || knob.written.find('{') == std::string::npos) return false;
  if (!list_elements(knob.written, elements)) return false;
  bool any = false;
  for (std::string_view e : elements) {
    if (e.front() == '{') {
      any = true;
    } else if (!is_number(e)) {
      return false;
    }
  }
  return any;
}

// Computes one knob value at one frame, following references recursively. depth_ and used_frame_
// cover the whole chain, so a knob that reads an animated knob counts as animated too. Use an
// instance for one evaluation: a throw leaves depth_ raised.
class Evaluator {
 public:
  Evaluator(const Script& script, double frame) : script_(script), frame_(frame) {
    std::error_code ec;
    path_ = std::filesystem::absolute(script.file, ec).lexically_normal().string();
    if (ec) path_ = script.file;
    folder_ = std::filesystem::path(path_).parent_path().string();
  }

  bool used_frame() const { return used_frame_; }

  // The value of knob `k` of node `node` (-1: the Root).
  std::string knob_value(int node, const ScriptKnob& k) {
    // A knob that reaches itself through references would recurse without end; the 33rd nested
    // call stops it.
    if (++depth_ > kMaxReferenceDepth) throw TclError("knobs refer to each other in a loop");
    std::string out;
    std::vector<std::string_view> elements;
    const bool file = node >= 0 && is_file_knob(script_.nodes[node], k.name);
    if (is_expression_list(k, elements)) {
      // Elements are evaluated one by one and joined with single spaces. At frame 4, `{curve x1 0
      // x10 18} 0` gives 18 * 3 / 9 = 6 for the curve, so the value is `6 0`.
      for (std::string_view e : elements) {
        if (!out.empty()) out += ' ';
        if (e.front() != '{') {
          out += e;
          continue;
        }
        ExpressionScope scope;
        scope.frame = frame_;
        // A name without an owner is looked up on the node that holds this knob, not on the node
        // where the chain of references began.
        scope.knob = [&](const std::string& ref) { return number(node, ref); };
        try {
          out += format_number(evaluate_expression(e.substr(1, e.size() - 2), scope));
        } catch (const ExpressionError& error) {
          throw TclError(error.what());
        }
        if (scope.used_frame) used_frame_ = true;
      }
    } else if (has_tcl_command(k.written)) {
      TclScope scope;
      scope.value = [&](const std::string& ref) { return reference(node, ref); };
      scope.number = [&](const std::string& ref) { return number(node, ref); };
      scope.script_folder = folder_;
      scope.frame = frame_;
      scope.frame_as_placeholder = file;
      out = substitute_tcl(k.written, scope);
      // A file name holds the frame as a placeholder: the text itself stays the same.
      if (scope.used_frame && !file) used_frame_ = true;
    } else {
      out = k.written;
    }
    // Done after substitution, so a relative path produced by a command is completed as well, also
    // when another knob refers to this one.
    if (file) out = with_project_directory(out);
    --depth_;
    return out;
  }

 private:
  std::string with_project_directory(const std::string& path) {
    if (path.empty() || path.front() == '/') return path;
    const ScriptKnob* dir = find(script_.root, "project_directory");
    if (!dir) return path;
    const std::string folder = knob_value(-1, *dir);
    if (folder.empty()) return path;
    // Normalizing resolves the dots by text alone: `/proj/shot` with `../a.exr` gives
    // `/proj/a.exr`, without looking at the disk.
    return (std::filesystem::path(folder) / path).lexically_normal().string();
  }

  static const ScriptKnob* find(const std::vector<ScriptKnob>& knobs, const std::string& name) {
    for (const ScriptKnob& k : knobs) {
      if (k.name == name) return &k;
    }
    return nullptr;
  }

  // The referenced value must be one number in full. `6 0` from a two-element knob leaves ` 0`
  // unread and throws, and so does empty text.
  double number(int node, const std::string& ref) {
    const std::string text = reference(node, ref);
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0') throw TclError(ref + " is '" + text + "', not a number");
    return v;
  }

  // Splits at the first dot into owner and knob. Without a dot the knob belongs to `self`, where
  // -1 stands for the Root. The value is computed again through knob_value, so it does not matter
  // whether that knob has been resolved yet.
  std::string reference(int self, const std::string& ref) {
    const size_t dot = ref.find('.');
    int node = self;
    std::string knob = ref;
    if (dot != std::string::npos) {
      const std::string owner = ref.substr(0, dot);
      if (owner == "root") {
        node = -1;
        knob = ref.substr(dot + 1);
      } else if (owner == "this") {
        knob = ref.substr(dot + 1);
      } else if (owner == "parent" || owner.rfind("input", 0) == 0) {
        throw TclError("'" + ref + "': references through '" + owner + "' are not supported");
      } else if (const int found = script_.find(owner); found >= 0) {
        node = found;
        knob = ref.substr(dot + 1);
      } else {
        throw TclError("'" + ref + "': no node called '" + owner + "'");
      }
    }
    if (node < 0) {
      if (knob == "name") return path_;
      if (const ScriptKnob* k = find(script_.root, knob)) return knob_value(-1, *k);
      if (knob == "first_frame") return "1";
      if (knob == "last_frame") return "100";
      if (knob == "fps") return "24";
      throw TclError("'" + ref + "': the Root block has no knob '" + knob + "'");
    }
    const ScriptNode& n = script_.nodes[node];
    if (knob == "name") return n.name;
    if (const ScriptKnob* k = find(n.knobs, knob)) return knob_value(node, *k);
    if (const ScriptKnob* k = find(n.user_knobs, knob)) return knob_value(node, *k);
    throw TclError("'" + ref + "': " + n.name + " has no knob '" + knob + "' in the script");
  }

  const Script& script_;
  double frame_;
  std::string path_, folder_;
  int depth_ = 0;
  bool used_frame_ = false;
};

// The line and name reported are those of the knob being resolved, even when the error arose in a
// knob it refers to.
[[noreturn]] void fail(const Script& script, int node, const ScriptKnob& k, const std::string& what) {
  const std::string owner = node >= 0 ? script.nodes[node].name : "Root";
  throw ScriptError(script.file + ":" + std::to_string(k.line) + ": " + owner + ": " + k.name + ": " + what);
}

std::string evaluate(const Script& script, int node, const ScriptKnob& k, double frame, bool* animated) {
  Evaluator e(script, frame);
  try {
    std::string v = e.knob_value(node, k);
    if (animated) *animated = e.used_frame();
    return v;
  } catch (const TclError& error) {
    fail(script, node, k, error.what());
  }
}

}  // namespace

void resolve_knob_values(Script& script) {
  double frame = 1.0;
  for (ScriptKnob& k : script.root) {
    // An unsupported command in a skipped knob does not stop the script, unless an evaluated knob
    // refers to it.
    if (!is_used_root_knob(k.name)) continue;
    k.value = evaluate(script, -1, k, 1.0, nullptr);
    if (k.name == "first_frame") {
      char* end = nullptr;
      const double v = std::strtod(k.value.c_str(), &end);
      // A first_frame that is not a number in full leaves the nodes at frame 1.
      if (!k.value.empty() && *end == '\0') frame = v;
    }
  }
  script.animated.clear();
  for (size_t n = 0; n < script.nodes.size(); ++n) {
    ScriptNode& node = script.nodes[n];
    if (!node.known) continue;
    for (size_t i = 0; i < node.knobs.size(); ++i) {
      ScriptKnob& k = node.knobs[i];
      if (is_text_knob(k.name)) continue;
      bool animated = false;
      k.value = evaluate(script, static_cast<int>(n), k, frame, &animated);
      // The entry is a pair of indices, so it holds as long as the nodes and their knobs are not
      // reordered or removed.
      if (animated) script.animated.push_back({static_cast<int>(n), i});
    }
  }
}

// Leaves the script unchanged: the value is computed from the written text and returned, not
// stored. `knob` must come from this script's own animated list, since its indices are not
// checked.
std::string animated_value(const Script& script, const AnimatedKnob& knob, double frame) {
  return evaluate(script, knob.node, script.nodes[knob.node].knobs[knob.knob], frame, nullptr);
}

}  // namespace vhost
