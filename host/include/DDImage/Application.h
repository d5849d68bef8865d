// Facts about the running host process.
#pragma once

namespace DD {
namespace Image {
namespace Application {

// False in the standalone render host (no GUI); vhost::set_gui_active() changes it for tests.
bool IsGUIActive();
bool UsingGUILicense();
bool IsNukeX();
bool IsNukeAssist();
bool IsNukePLE();
bool IsNukeIndie();
const char* GetProductName();

}  // namespace Application
}  // namespace Image
}  // namespace DD
