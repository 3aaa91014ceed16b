// zv-gui's desktop launch: the window itself.
#include "app/desktop.h"
#include "cli/guilaunch/guilaunch.h"
#include "gui/api/launch.h"
#include "gui/window/window.h"

namespace zv::app {

void InstallDesktopLaunch() {
  api::SetWindowRunner(window::Run);
  api::SetFolderPicker(window::PickFolder);
  api::SetLaunchErrorDialog(window::ShowErrorDialog);
  guilaunch::LaunchSlot() = api::LaunchGUI;
}

}  // namespace zv::app
