/*
 * Builds the install errors so that a caller can match them with errors::Is and still show the
 * message of the error inside.
 */
#include "kits/kitengine/errors.h"

namespace zv::kitengine {

const Error& ErrInstallNotAttempted() {
  static const Error e = Error::Sentinel("kit install rejected before any write was attempted");
  return e;
}

const Error& ErrInstallAborted() {
  static const Error e = Error::Sentinel("init: aborted by user");
  return e;
}

Error CommandError(int code, const Error& err) {
  if (!err) return {};
  return Error::Wrapping(err.Message(), {err})
      .WithExitCode(code == 0 ? 1 : code)
      .WithPublicSummary(err.Message());
}

Error CommandError(int code, std::string message) {
  return CommandError(code, Error::New(std::move(message)));
}

Error MarkInstallNotAttempted(const Error& err) {
  if (!err) return {};
  // Marking twice adds no second layer, so a caller may mark an error that was marked further
  // down.
  if (errors::Is(err, ErrInstallNotAttempted())) return err;
  return Error::Wrapping(err.Message(), {err, ErrInstallNotAttempted()});
}

}  // namespace zv::kitengine
