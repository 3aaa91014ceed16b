// A scripted run of the window, for the checks CI runs under a virtual
// display and for the start-up figure: ZOLVANE_GUI_DRIVE names a JSON file
// of steps that run in order once the page starts loading:
//   {"go": "/kits"}            load a page path of the embedded origin
//   {"wait": "<css selector>"} until an element matches (30 s at most)
//   {"eval": "<js>"}           an async function body; its value is kept
//   {"shot": "<file.png>"}     the visible view written as a PNG
// Each step's result (with the milliseconds since the launch began) goes
// into one "ZV_GUI_DRIVE=<json>" line on standard error, then the window
// closes. A failed step ends the run with its error in the line.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <string>

namespace zv::window {

// Starts the steps of file on view's GTK thread; false (and nothing runs)
// when file is empty. A file that cannot be read ends the run at once.
bool StartDrive(WebKitWebView* view, const std::string& file,
                std::chrono::steady_clock::time_point started);

}  // namespace zv::window
