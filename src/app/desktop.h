// How this executable shows the desktop window: filled into the `gui`
// command's launch slot at start.
//
// The static zv hands over to the zv-gui executable beside it (else on
// PATH), which links the web-view libraries zv must not load; without one
// it still builds the bridge (the start-up measurement mode needs no
// window) and otherwise fails "GUI not linked and no desktop app found".
// zv-gui fills the slot with the window itself.
#pragma once

namespace zv::app {

void InstallDesktopLaunch();

}  // namespace zv::app
