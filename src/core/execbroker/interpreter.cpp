// Binding an interpreter name to one executable, and checking just before a
// run that the name still means that executable.
#include <fmt/core.h>
#include <re2/re2.h>

#include <algorithm>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/execbroker/execbroker.h"
#include "platform/fsutil/resolve.h"
#include "platform/procx/procx.h"

namespace zv::execbroker {
namespace {

// Ties an allowlisted interpreter name to one real file and its SHA-256, and later confirms that
// the tie still holds. ResolveInterpreter builds a native binding from the current lookup.
// VerifyInterpreter repeats that resolution and compares the result with what was granted.
// Container bindings are not looked up on the host; their form is checked by ValidateBinding.
// SandboxRef turns either kind into the reference the sandbox takes.
std::string Q(std::string_view s) { return strutil::Quote(s); }

bool Allowlisted(std::string_view name) { return name == "python3" || name == "node" || name == "sh"; }

// Lowercase only, so one digest has one spelling and plain string comparison is enough.
bool Hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

zv::Result<InterpreterBinding> ResolveInterpreter(std::string_view name, const LookupFn& lookup) {
  const std::string n(name);
  // Checked before the lookup, so a name outside the list never reaches PATH or the caller's
  // lookup function.
  if (!Allowlisted(n)) return MakeError(kCodeInterpreterUnavailable, fmt::format("interpreter {} is not allowlisted", Q(n)));
  auto found = lookup ? lookup(n) : procx::LookPath(n);
  if (!found.ok())
    return MakeError(kCodeInterpreterUnavailable, fmt::format("interpreter {} is not on PATH", Q(n)), found.error());
  // realpath makes a relative hit absolute against the working directory
  // and resolves every link on the way.
  auto resolved = fsutil::Realpath(*found);
  if (!resolved.ok())
    return MakeError(kCodeInterpreterUnavailable, fmt::format("interpreter {} cannot be resolved", Q(n)),
                     resolved.error());
  // The digest is taken from the resolved target, not from the link that PATH found.
  auto sum = sandbox::HashRegularFile(*resolved);
  if (!sum.ok())
    return MakeError(kCodeInterpreterUnavailable,
                     fmt::format("interpreter {} at {} is not a readable regular file", Q(n), *resolved), sum.error());
  return InterpreterBinding{n, "native", *resolved, *sum, ""};
}

Status VerifyInterpreter(const LookupFn& lookup, const InterpreterBinding& granted) {
  if (granted.Kind == "native") {
    ZV_ASSIGN_OR_RETURN(InterpreterBinding now, ResolveInterpreter(granted.Name, lookup));
    // The path is compared first, so a link moved to another file is reported as such even when
    // both files have the same bytes.
    if (now.Path != granted.Path)
      return MakeError(kCodeNotGranted, fmt::format("interpreter {} now resolves to {}, not the granted {}",
                                                    Q(granted.Name), now.Path, granted.Path));
    if (now.SHA256 != granted.SHA256)
      return MakeError(kCodeNotGranted,
                       fmt::format("interpreter {} at {} changed since it was granted", Q(granted.Name), granted.Path));
    return {};
  }
  if (granted.Kind == "container") {
    // Status converts to true when it holds an error, so this branch is the failure case.
    if (Status st = ValidateBinding(granted))
      return MakeError(kCodeNotGranted, "the granted container interpreter binding is malformed", st);
    return {};
  }
  return MakeError(kCodeSandboxUnsupported,
                   fmt::format("interpreter binding kind {} has no implemented backend", Q(granted.Kind)));
}

Status ValidateBinding(const InterpreterBinding& b) {
  if (!Allowlisted(b.Name)) return zv::Error::New(fmt::format("interpreter {} is not allowlisted", Q(b.Name)));
  if (b.Kind == "native") {
    if (!pathx::IsAbs(b.Path) || !Hex64(b.SHA256) || !b.Image.empty())
      return zv::Error::New("a native interpreter binding needs an absolute host path and a sha256, and no image");
    return {};
  }
  if (b.Kind == "container") {
    // A tag may precede the digest but cannot replace it: python:3.12@sha256: and 64 hex digits
    // passes, python:3.12 alone does not. Uppercase and doubled separators such as a--b fail too.
    static const RE2 kImage("^[a-z0-9]+(?:[._/:-][a-z0-9]+)*@sha256:[0-9a-f]{64}$");
    if (!RE2::FullMatch(b.Image, kImage) || !sandbox::ValidImageInterpreterPath(b.Path) || !b.SHA256.empty())
      return zv::Error::New(
          "a container interpreter binding needs an image pinned by digest and an absolute clean path below / "
          "inside it, and no sha256");
    return {};
  }
  return zv::Error::New(fmt::format("interpreter binding kind {} is not native or container", Q(b.Kind)));
}

sandbox::InterpreterRef SandboxRef(const InterpreterBinding& b) {
  if (b.Kind == "container") return sandbox::InterpreterRef{b.Path, "", b.Image};
  std::string path = b.Path;
  // C:\py\node.exe becomes C:/py/node.exe; a container path is passed on as it stands.
  std::replace(path.begin(), path.end(), '\\', '/');
  return sandbox::InterpreterRef{path, b.SHA256, ""};
}

}  // namespace zv::execbroker
