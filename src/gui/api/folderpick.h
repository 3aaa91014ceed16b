// The project folder picker: the window's directory dialog behind a
// function, so the projects view and its tests never touch a toolkit.
//
// The window supplies a ProjectFolderPicker that shows its dialog, titled
// kFolderPickerTitle, starting in a given folder. PickProjectFolder is what
// a caller uses: it starts the dialog in the given folder when that is an
// existing folder (else in the user's home), and checks the answer, since
// a dialog may hand back a path that vanished meanwhile or a link: the
// result is an absolute, clean path of an existing folder with its links
// resolved, or "" when the user cancelled.
#pragma once

#include <functional>
#include <string>

#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::api {

inline constexpr char kFolderPickerTitle[] = "Select Zolvane project folder";

// Shows the dialog starting in start_dir; "" when the user cancelled.
using ProjectFolderPicker =
    std::function<Result<std::string>(const ctx::Context& ctx, const std::string& start_dir)>;

// "projects: no folder picker in this window" without a picker; the
// picker's error unchanged; "projects: chosen path is not a folder: <p>"
// for an answer that is not an existing folder.
Result<std::string> PickProjectFolder(const ProjectFolderPicker& picker, const ctx::Context& ctx,
                                      const std::string& start_dir);

}  // namespace zv::api
