// The install preview shown, and asked about, before an install, and the
// completion line written after one. Both go to standard error so that a
// JSON run keeps standard output for its envelope.
#pragma once

#include <istream>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "cli/flags/universal.h"
#include "kits/kitengine/kitengine.h"

namespace zv::kitcmd {

struct PreviewFlags {
  bool ReaderIsTerminal = false;
  bool Yes = false;
  bool NoInteractive = false;
  bool Quiet = false;
  bool JSON = false;
};

// No error to go on; ErrInstallAborted when the user declines; a read or
// encoding failure otherwise.
Error RunInstallPreview(const std::string& kit, const std::string& destination, io::Writer& w,
                        std::istream& in, const PreviewFlags& flags,
                        const std::string& skill_summary);

// The folder a preview names: the effective folder of the install's primary
// route, as the install itself will resolve it (base empty: the working
// directory).
Result<std::string> InstallPreviewDestination(const std::string& kit,
                                              const std::vector<std::string>& targets, bool global,
                                              bool plugin_mode, const std::string& base,
                                              const kitengine::EmitterLookup& lookup);

void EmitInstallCompleteJSON(const std::string& kit, const std::string& destination,
                             io::Writer& w, const PreviewFlags& flags,
                             const std::string& skill_summary);

}  // namespace zv::kitcmd
