// The desktop window of zv-gui: a GTK window holding one WebKitGTK view.
//
// The page comes from the embedded front-end over the "zv" scheme, so no
// server and no file on disk is involved. The page calls bound methods as
// `window.api.<Type>.<Method>(...)`, which returns a Promise: the call goes
// through a script-message handler with reply to the dispatcher, on a worker
// thread, and the reply comes back on the GTK thread. Events reach the page
// through `window.runtime.EventsOn(name, fn)` listeners, delivered by
// evaluating script on the GTK thread. Navigations away from the embedded
// origin and new windows go to the user's browser. An interrupt or terminate
// signal, or the end of the launch's context, closes the window; the launch
// then returns success.
//
// ZOLVANE_GUI_SELFTEST=1 makes the window check itself once the page has
// loaded (its size and title, two bridge calls, a refused navigation),
// print one "ZV_GUI_SELFTEST=<json>" line on standard error and close: the
// check CI runs under Xvfb.
#pragma once

#include <string>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "gui/api/launch.h"

namespace zv::window {

// Shows the window until it closes; fails when no display can be opened.
Error Run(const api::WindowRun& run);

// The project folder dialog. Called from a bound method's worker thread
// while the window runs; the dialog itself runs on the GTK thread. ""
// when the user cancels.
Result<std::string> PickFolder(const ctx::Context& ctx, const std::string& start_dir);

// A modal error message box, for a launch that failed before or instead of
// the window; does nothing when no display can be opened.
void ShowErrorDialog(const std::string& title, const std::string& message);

}  // namespace zv::window
