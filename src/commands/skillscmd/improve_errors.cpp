/*
 * Wraps an argument-count check in UsageError and adds the validation_failed JSON code to its
 * failure; a passing check's empty error comes back unchanged.
 */
#include "commands/skillscmd/improve_errors.h"

#include <string_view>

#include "cli/cmdtree/args.h"

namespace zv::skillscmd {

cmdtree::PositionalArgs CodedArgs(cmdtree::PositionalArgs check) {
  return [misuse = cmdtree::UsageError(std::move(check))](cmdtree::Command& c,
                                                      const std::vector<std::string>& args) -> Error {
    Error e = misuse(c, args);
    return e ? e.WithJSONCode("validation_failed") : e;
  };
}

}  // namespace zv::skillscmd
