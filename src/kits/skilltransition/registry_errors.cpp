/*
 * Gives a failure an exit code and a JSON code, carried as a typed payload that AsVendraError can
 * find again. ClassifyVendraError tests the two switched-off cases first and leaves the rest to
 * CodeRowOf, which sees only the dotted code. VendraExitCode and VendraJsonCode read those rows
 * directly, so the switched-off cases do not apply to them.
 */
#include "kits/skilltransition/registry_errors.h"

#include "core/skillsource/errors.h"
#include "core/vendrasource/client.h"
#include "core/vendrasource/enabled.h"

namespace zv::skilltransition {

namespace {

// Formerly `hasPrefix`.
bool CodeHasPrefix(std::string_view code, std::string_view prefix) {
  // substr stops at the end of a shorter code, which then compares unequal.
  return code.substr(0, prefix.size()) == prefix;
}

struct codeRow {  // NOLINT(readability-identifier-naming)
  int exit;  // NOLINT(readability-identifier-naming)
  std::string_view json;  // NOLINT(readability-identifier-naming)
};

// The code rows of the table.
codeRow CodeRowOf(std::string_view code) {
  if (code == skillsource::kCodeNotFound || code == skillsource::kCodeNoStableRelease)
    return {5, "not_found"};
  if (code == skillsource::kCodeUntrusted || code == skillsource::kCodeRevoked ||
      CodeHasPrefix(code, "identity.") || CodeHasPrefix(code, "tree."))
    return {7, "security_violation"};
  if (code == skillsource::kCodeUnsupported) return {2, "validation_failed"};
  if (code == skillsource::kCodeOffline) return {1, "network_error"};
  // A code that no row knows, the empty one included, ends here.
  return {1, "unknown"};
}

}  // namespace

Error NewVendraError(int code, std::string jsonCode, const Error& cause) {
  const std::string message = cause.Message();
  // Copied first, because the payload takes jsonCode by move and WithJSONCode still needs the
  // text.
  std::string json = jsonCode;
  return Error::Typed(message, VendraError{code, std::move(jsonCode)}, {cause})
      .WithExitCode(code)
      .WithJSONCode(std::move(json));
}

const VendraError* AsVendraError(const Error& err) { return errors::As<VendraError>(err); }

Error ValidationError(const Error& cause) { return NewVendraError(2, "validation_failed", cause); }

Error VendraDisabledError() {
  return ValidationError(Error::New("source vendra is disabled; " + vendrasource::DisabledHint()));
}

Error ClassifyVendraError(const Error& err) {
  // No error stays no error; without this, success would come out as exit 1, "unknown".
  if (!err) return err;
  // Whichever layer noticed the switch first, the user reads the same words.
  if (errors::Is(err, vendrasource::ErrDisabled())) {
    Error disabled =
        Error::Wrapping("source vendra is disabled; " + vendrasource::DisabledHint(), {err});
    return NewVendraError(2, "validation_failed", disabled);
  }
  // Shares its JSON code with the case above, so of the two codes only the exit, 10 against 2,
  // tells them apart.
  if (errors::Is(err, vendrasource::ErrKitAPIDisabled()))
    return NewVendraError(10, "validation_failed", err);
  const codeRow row = CodeRowOf(skillsource::CodeOf(err));
  return NewVendraError(row.exit, std::string(row.json), err);
}

int VendraExitCode(const Error& err) { return CodeRowOf(skillsource::CodeOf(err)).exit; }

std::string VendraJsonCode(const Error& err) {
  return std::string(CodeRowOf(skillsource::CodeOf(err)).json);
}

Error CheckVendraEnabled() {
  if (vendrasource::Enabled()) return {};
  return VendraDisabledError();
}

Error VendraSearchError() {
  return ClassifyVendraError(
      skillsource::Errorf(skillsource::kCodeUnsupported,
                          "Vendra offers no search endpoint; resolve a known package with: zv "
                          "skills resolve @publisher/slug"));
}

}  // namespace zv::skilltransition
