// The confirmation of `skills kit unpublish` and what it reads from.
#pragma once

#include <functional>
#include <istream>
#include <string>

#include "base/errors/result.h"
#include "base/io/writer.h"

namespace zv::skillscmd {

// Whether standard input and standard error are terminals; tests replace it.
std::function<bool()>& KitTerminal();
// The stream the confirmation reads; tests replace it.
std::istream*& KitInput();
// Asks on err, reads one line from in: "y" or "yes" in any case confirms;
// anything else, the end of input included, declines.
Result<bool> ConfirmKitUnpublish(std::istream& in, io::Writer& err, const std::string& kit);

}  // namespace zv::skillscmd
