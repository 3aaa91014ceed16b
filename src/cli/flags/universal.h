// The five universal flags every command opts in to.
#pragma once

namespace zv::flags {

struct UniversalFlags {
  bool Yes = false;
  bool NoInteractive = false;
  bool Quiet = false;
  bool JSON = false;
  bool Verbose = false;

  // JSON implies NoInteractive; Quiet wins over Verbose.
  UniversalFlags Normalize() const {
    UniversalFlags f = *this;
    if (f.JSON) f.NoInteractive = true;
    if (f.Quiet) f.Verbose = false;
    return f;
  }
  // True when neither Yes nor NoInteractive is set.
  bool ShouldPromptConfirm() const { return !Yes && !NoInteractive; }
};

}  // namespace zv::flags
