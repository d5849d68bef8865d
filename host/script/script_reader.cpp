/*
 * Builds a Script from tokens by replaying the commands of a saved script against a stack of node
 * indices. A node block pops its inputs from the stack and pushes its own index, while `set` and
 * `push` name an entry and bring it back, so one node can feed several others. Blocks without a
 * name get one after the last command, and knob values are resolved last, because references look
 * nodes up by name. Syntax errors from the lexer are turned into ScriptError with the file and
 * line.
 */
#include "script/script_reader.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "script/knob_values.h"
#include "script/script_lexer.h"

namespace vhost {
namespace {

// Far beyond any real node, small enough that a hostile script cannot make us allocate much.
constexpr int kMaxInputs = 1000;

using Kind = ScriptToken::Kind;

bool parse_count(std::string_view text, int& out) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > kMaxInputs) return false;
  out = value;
  return true;
}

// `inputs` is "N" or "N+M" (M mask inputs after the N image inputs).
bool parse_inputs(std::string_view text, int& out) {
  const size_t plus = text.find('+');
  if (plus == std::string_view::npos) return parse_count(text, out);
  int a = 0, b = 0;
  if (!parse_count(text.substr(0, plus), a) || !parse_count(text.substr(plus + 1), b)) return false;
  out = a + b;
  // The sum is limited as well: in `600+600` both parts pass parse_count, but 1200 is refused.
  return out <= kMaxInputs;
}

// Holds the state of one read. It keeps a view of the text and a reference to the class lookup, so
// both must outlive it, and run() works once because it moves the script out.
class Reader {
 public:
  Reader(std::string_view text, const std::string& file, const ClassInputs& class_inputs)
      : text_(text), class_inputs_(class_inputs) {
    script_.file = file;
  }

  Script run() {
    try {
      tokens_ = tokenize_script(text_);
      while (pos_ < tokens_.size()) command();
    } catch (const ScriptSyntaxError& e) {
      fail(e.line(), e.what());
    }
    // Names have to be complete before values are resolved: a knob may refer to a node by the name
    // given here.
    name_unnamed_nodes();
    resolve_knob_values(script_);
    return std::move(script_);
  }

 private:
  [[noreturn]] void fail(int line, const std::string& message) const {
    throw ScriptError(script_.file + ":" + std::to_string(line) + ": " + message);
  }

  void warn(int line, const std::string& message) {
    script_.warnings.push_back(script_.file + ":" + std::to_string(line) + ": " + message);
  }

  // `after` supplies the line and text for the error when the script ends too early. The returned
  // reference stays valid because tokens_ does not change while commands run.
  const ScriptToken& next(const ScriptToken& after, const char* what) {
    if (pos_ >= tokens_.size())
      fail(after.line, std::string("missing ") + what + " after '" + after.text + "'");
    return tokens_[pos_++];
  }

  void command() {
    const ScriptToken& word = tokens_[pos_++];
    if (word.kind != Kind::Word) fail(word.line, "expected a command, found '" + word.text + "'");
    if (word.text == "version") {
      // `version 15.0 v1`: the rest of the line describes the saving host.
      while (pos_ < tokens_.size() && !tokens_[pos_].starts_line) ++pos_;
      return;
    }
    if (word.text == "set") return set_variable(word);
    if (word.text == "push") return push(word);
    if (word.text == "end_group") fail(word.line, "'end_group' without a Group");
    if (pos_ >= tokens_.size() || tokens_[pos_].kind != Kind::Braced)
      fail(word.line, "expected '{' after '" + word.text + "'");
    const ScriptToken& body = tokens_[pos_++];
    if (word.text == "define_window_layout_xml") return;  // the host's window layout
    if (word.text == "Root") {
      read_root(body);
    } else {
      read_node(word, body);
      if (word.text == "Group" || word.text == "LiveGroup") skip_group_contents(word);
    }
  }

  // The nodes of a group sit between its block and `end_group`, on a stack of their own. This
  // host does not render groups: the group stays one unknown node.
  void skip_group_contents(const ScriptToken& group) {
    int depth = 1;
    while (pos_ < tokens_.size()) {
      const ScriptToken& t = tokens_[pos_++];
      // Knob text inside a block is a single Braced token, so an `end_group` written there is not
      // counted. Nested groups raise the depth, and the matching `end_group` of the outermost one
      // ends the skip.
      if (t.kind != Kind::Word || !t.starts_line) continue;
      if (t.text == "Group" || t.text == "LiveGroup") ++depth;
      if (t.text == "end_group" && --depth == 0) return;
    }
    fail(group.line, group.text + " without 'end_group'");
  }

  // `set VAR [stack N]` names the Nth entry from the top of the stack.
  void set_variable(const ScriptToken& word) {
    const ScriptToken& var = next(word, "variable name");
    const ScriptToken& ref = next(var, "[stack N]");
    if (var.kind != Kind::Word) fail(var.line, "bad variable name '" + var.text + "'");
    std::istringstream in(ref.text);
    std::string verb, depth_text, extra;
    in >> verb >> depth_text >> extra;
    int depth = 0;
    if (ref.kind != Kind::Bracket || verb != "stack" || !extra.empty() || !parse_count(depth_text, depth))
      fail(ref.line, "expected [stack N] after 'set " + var.text + "'");
    if (depth >= static_cast<int>(stack_.size()))
      fail(ref.line, "[stack " + depth_text + "] refers below the bottom of the node stack");
    // Depth 0 is the top: with three entries, `[stack 0]` reads index 2 and `[stack 2]` index 0.
    // The entry is copied and stays on the stack.
    variables_[var.text] = stack_[stack_.size() - 1 - depth];
  }

  // `push $VAR` pushes a named entry again; `push 0` pushes an unconnected input.
  void push(const ScriptToken& word) {
    const ScriptToken& what = next(word, "value");
    if (what.kind == Kind::Word && what.text == "0") {
      stack_.push_back(-1);
      return;
    }
    if (what.kind != Kind::Word || what.text.size() < 2 || what.text[0] != '$')
      fail(what.line, "expected 'push $VARIABLE' or 'push 0', found '" + what.text + "'");
    const auto found = variables_.find(what.text.substr(1));
    if (found == variables_.end()) fail(what.line, "unknown variable '" + what.text + "'");
    stack_.push_back(found->second);
  }

  // Knob/value pairs of a block body. Values keep their text without quotes or outer braces.
  // `addUserKnob {TYPE NAME ...}` declares a knob the script adds; its value (if any) follows as an
  // ordinary pair and goes to `user_knobs`.
  std::vector<ScriptKnob> read_pairs(const ScriptToken& body, std::vector<ScriptKnob>* user_knobs = nullptr) {
    // The body is tokenized a second time. It begins right after its opening brace, so counting
    // from the brace's line gives knobs their line in the whole file.
    const std::vector<ScriptToken> inner = tokenize_script(body.text, body.line);
    std::vector<ScriptKnob> knobs;
    std::set<std::string> user_names;
    for (size_t i = 0; i < inner.size(); i += 2) {
      const ScriptToken& name = inner[i];
      if (name.kind != Kind::Word) fail(name.line, "expected a knob name, found '" + name.text + "'");
      if (i + 1 >= inner.size()) fail(name.line, "knob '" + name.text + "' has no value");
      const ScriptToken& value = inner[i + 1];
      if (name.text == "addUserKnob") {
        std::istringstream in(value.text);
        std::string type, user_name;
        in >> type >> user_name;
        // The name counts from here on, so a pair that stands before its declaration is kept as an
        // ordinary knob.
        if (!user_name.empty()) user_names.insert(user_name);
        continue;
      }
      // The text is stored twice: one copy is replaced by the evaluated value, the other stays as
      // written for later evaluation at other frames.
      ScriptKnob knob{name.text, value.text, name.line, value.text, value.kind == Kind::Braced};
      if (user_knobs && user_names.count(name.text)) {
        user_knobs->push_back(std::move(knob));
      } else {
        knobs.push_back(std::move(knob));
      }
    }
    return knobs;
  }

  // Classes that only arrange or annotate the host's node graph.
  static bool is_layout_class(const std::string& name) {
    return name == "Viewer" || name == "BackdropNode" || name == "StickyNote" || name == "Dot";
  }

  void read_root(const ScriptToken& body) {
    for (ScriptKnob& knob : read_pairs(body)) {
      if (knob.name != "inputs" && knob.name != "name") script_.root.push_back(std::move(knob));
    }
  }

  void read_node(const ScriptToken& word, const ScriptToken& body) {
    const std::optional<int> minimum = class_inputs_(word.text);
    ScriptNode node;
    node.class_name = word.text;
    node.line = word.line;
    node.known = minimum.has_value();
    // The count used when the block has no `inputs` knob. A known class takes its minimum; an
    // unknown one takes a single input if the stack has one, so it can stand in a chain without
    // failing.
    int pops = minimum ? std::max(0, *minimum) : std::min<int>(1, static_cast<int>(stack_.size()));
    const bool layout = is_layout_class(word.text);
    for (ScriptKnob& knob : read_pairs(body, &node.user_knobs)) {
      if (layout && knob.name != "inputs" && knob.name != "name") continue;
      if (knob.name == "inputs") {
        if (!parse_inputs(knob.value, pops)) fail(knob.line, "bad input count '" + knob.value + "'");
      } else if (knob.name == "name") {
        if (knob.value.empty()) fail(knob.line, "empty node name");
        node.name = knob.value;
      } else {
        node.knobs.push_back(std::move(knob));
      }
    }
    // The host saves a Viewer or Dot that shows nothing without an `inputs 0` now and then.
    if (layout) pops = std::min(pops, static_cast<int>(stack_.size()));
    if (pops > static_cast<int>(stack_.size()))
      fail(node.line, word.text + " takes " + std::to_string(pops) + " input(s) but the node stack holds " +
                          std::to_string(stack_.size()));
    // The top of the stack becomes input 0: with 4 below 7 on the stack, two pops give the inputs
    // 7, 4. An entry of -1 is an unconnected input.
    for (int i = 0; i < pops; ++i) {
      node.inputs.push_back(stack_.back());
      stack_.pop_back();
    }
    if (!node.name.empty() && !names_.insert(node.name).second)
      fail(node.line, "duplicate node name '" + node.name + "'");
    // The size before push_back is this node's index. Since the stack holds indices of nodes
    // already read, or -1, an input refers to an earlier node and the graph cannot contain a loop.
    stack_.push_back(static_cast<int>(script_.nodes.size()));
    script_.nodes.push_back(std::move(node));
  }

  // Unnamed blocks get Class + counter, skipping every name the script states itself.
  void name_unnamed_nodes() {
    std::map<std::string, int> counters;
    for (ScriptNode& node : script_.nodes) {
      if (!node.name.empty()) continue;
      // The counter is kept per class. If the script itself names a node `Blur1`, the first
      // unnamed `Blur` block tries 1, finds it taken and becomes `Blur2`.
      int& n = counters[node.class_name];
      do {
        node.name = node.class_name + std::to_string(++n);
      } while (names_.count(node.name));
      names_.insert(node.name);
    }
  }

  std::string_view text_;
  const ClassInputs& class_inputs_;
  Script script_;
  std::vector<ScriptToken> tokens_;
  size_t pos_ = 0;
  std::vector<int> stack_;
  std::map<std::string, int> variables_;
  std::set<std::string> names_;
};

}  // namespace

// A linear search with an exact match; -1 means that no node has the name. After reading, names
// are unique, so the first match is the one.
int Script::find(std::string_view name) const {
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

Script read_script_text(std::string_view text, const std::string& file, const ClassInputs& class_inputs) {
  return Reader(text, file, class_inputs).run();
}

Script read_script_file(const std::string& path, const ClassInputs& class_inputs) {
  std::error_code ec;
  // On some platforms a folder opens like a file and fails later, so it is refused up front. With
  // the error code, a missing path does not throw here and is reported by the open below.
  if (std::filesystem::is_directory(path, ec)) throw ScriptError(path + ": is a folder, not a script");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ScriptError(path + ": cannot open the script");
  std::ostringstream text;
  text << in.rdbuf();
  // Tests the input stream, not `text`: inserting an empty buffer sets the fail bit on `text`, and
  // an empty file should still read as a script without nodes.
  if (in.bad()) throw ScriptError(path + ": cannot read the script");
  return read_script_text(text.str(), path, class_inputs);
}

}  // namespace vhost
