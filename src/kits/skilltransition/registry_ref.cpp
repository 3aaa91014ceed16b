/*
 * Splits a registry reference into identity, version and digest, and puts the cheap checks ahead
 * of opening a registry. OpenVendraRef calls the opener last, so refused input never opens
 * anything. ParseVendraRef looks only at the overall shape and leaves the identity's own form to
 * CheckPublisher.
 */
#include "kits/skilltransition/registry_ref.h"

#include <vector>

#include "base/strutil/strutil.h"
#include "install/skilltree/identity.h"
#include "kits/skilltransition/registry_errors.h"

namespace zv::skilltransition {

namespace {

constexpr std::string_view kRefShape =
    "a reference looks like @publisher/slug[@version][@sha256:<hex>]";
constexpr std::string_view kDigestPrefix = "sha256:";

Error BadRef(const std::string& arg, std::string_view why) {
  return Errorf("invalid reference {}: {}", strutil::Quote(arg), why);
}

}  // namespace

Result<skillsource::Reference> ParseVendraRef(const std::string& arg) {
  const std::string text(strutil::TrimSpace(arg));
  if (text.empty() || text[0] != '@') return BadRef(arg, kRefShape);
  const std::vector<std::string> parts = strutil::Split(std::string_view(text).substr(1), "@");
  if (parts.empty() || parts.size() > 3 || parts[0].empty()) return BadRef(arg, kRefShape);
  skillsource::Reference ref;
  ref.Identity = "@" + parts[0];
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (part.empty()) return BadRef(arg, kRefShape);
    const bool digest = part.rfind(kDigestPrefix, 0) == 0;
    // The prefix alone picks the slot, so version and digest may come in either order. Empty parts
    // were refused above, so a filled slot means a repeat: "@acme/tool@1@2" names two versions.
    std::string& slot = digest ? ref.Digest : ref.Version;
    if (!slot.empty())
      return BadRef(arg, digest ? "it names two digests" : "it names two versions");
    slot = part;
  }
  return ref;
}

Result<OpenedVendraRef> OpenVendraRef(const ProviderOpenFn& open, const std::string& source,
                                      const std::string& arg) {
  if (Error off = CheckVendraEnabled()) return off;
  if (source != kVendraSource)
    return ValidationErrorf("--source {} is not supported here; the only source is {}",
                            strutil::Quote(source), strutil::Quote(kVendraSource));
  auto ref = ParseVendraRef(arg);
  if (!ref.ok()) return ValidationError(ref.error());
  // A malformed or reserved identity is the user's mistake, not a security
  // event: exit 2, although its code begins with "identity.".
  if (Error bad = skilltree::CheckPublisher(ref->Identity, kVendraSource))
    return ValidationError(bad);
  auto provider = open();
  if (!provider.ok()) return ClassifyVendraError(provider.error());
  return OpenedVendraRef{std::move(*provider), std::move(*ref)};
}

}  // namespace zv::skilltransition
