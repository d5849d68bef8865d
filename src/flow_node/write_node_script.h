#pragma once
// The host Python that the flow node's " Create Write node " button runs: a Write node below and to the right
// of the flow node, writing every channel and the metadata as EXR (interleaved by channel, full layer
// names, "rgba" first for smart vectors, as vector consumers expect).

namespace velloran {

inline constexpr const char* kCreateWriteScript = R"(
import nuke

n = nuke.thisNode()
vector_format = n["mode"].value()

write_vlrn = nuke.createNode("Write", inpanel=False)
write_vlrn["channels"].setValue("all")
write_vlrn["file_type"].setValue("exr")
write_vlrn["metadata"].setValue("all metadata except input/*")
write_vlrn.setName("Write_%s" % n.name())

if vector_format == "smart vectors":
    write_vlrn["interleave"].setValue("channels")
    write_vlrn["first_part"].setValue("rgba")
    write_vlrn["write_full_layer_names"].setValue(True)

if n:
    nuke.extractSelected()
    write_vlrn.setInput(0, n)
    write_vlrn.setXYpos(n.xpos() + 100, n.ypos() + 100)
)";

}  // namespace velloran
