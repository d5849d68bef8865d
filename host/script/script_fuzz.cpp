// libFuzzer entry for the .nk reader: any byte string must parse or raise ScriptError, nothing else.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "script/script_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A fixed catalog with classes of 0, 1 and 2 minimum inputs, so the stack paths are all reached.
  const vhost::ClassInputs classes = [](const std::string& name) -> std::optional<int> {
    if (name == "Read" || name == "Constant") return 0;
    if (name == "Write" || name == "Crop" || name == "Velloran") return 1;
    if (name == "Merge2" || name == "VelloranWarp") return 2;
    return std::nullopt;
  };
  try {
    const vhost::Script script = vhost::read_script_text(
        std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.nk", classes);
    for (const vhost::ScriptNode& node : script.nodes) {
      for (int input : node.inputs) {
        if (input < -1 || input >= static_cast<int>(script.nodes.size())) __builtin_trap();
      }
    }
  } catch (const vhost::ScriptError&) {
  }
  return 0;
}
