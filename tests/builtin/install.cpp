// The test programs that link the adapters run with the built-in runtimes,
// as zv does: its main installs their hooks before any command runs, and
// this does before any test.
#include "adapters/builtin/builtin.h"

namespace {

[[maybe_unused]] const bool installed = (zv::builtin::Install(), true);

}  // namespace
