/*
 * Makes keyed fingerprints of secret values when they are stored, and refuses profile text that
 * contains such a value. The writing side takes its key from StoredValueKey, which may create one;
 * a checking side can use CurrentStoredValueKey, which only loads. StoredValueRedactor turns the
 * index's fingerprints into a redactor and lists the refs it cannot cover, and
 * CheckTextOmitsStoredValues runs that redactor over the text of a patch. CheckReleasedValues
 * makes a separate pass against the fingerprints in the release manifests directory.
 */
#include "secrets/secrets/valuecheck.h"

#include <algorithm>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/forms.h"
#include "secrets/secrets/home.h"
#include "secrets/secrets/manifest.h"

namespace zv::secrets {
namespace {

// Without a key only the length is set. StoredValueRedactor later sees the empty hmac and counts
// such a row as unchecked if it is 16 bytes or longer.
StoredValueFingerprint Fingerprint(std::string_view value, const ManifestKeyRef& key) {
  StoredValueFingerprint f;
  f.len = static_cast<int64_t>(value.size());
  if (key) {
    f.hmac = key->Mac(value);
    f.key_id = key->Id();
    f.prefix_tag = FormatPrefixTag(key->PrefixTag(value));
  }
  return f;
}

// Each patch is applied to an empty profile, so the result holds only text the patch itself brings
// in. A patch that just clears fields yields nothing and therefore passes both checks.
std::vector<TextField> PatchTexts(const std::vector<ProfilePatch>& patches) {
  std::vector<TextField> out;
  for (const ProfilePatch& p : patches)
    for (TextField& f : ProfileTextFields(Source{}, ApplyPatch(p, Profile{}, "local", "", Time{})))
      if (!f.text.empty()) out.push_back(std::move(f));
  return out;
}

}  // namespace

std::optional<StoredValueFingerprint> NewStoredValueFingerprint(std::string_view value,
                                                                const ManifestKeyRef& key) {
  if (value.size() < 8 || ShannonEntropy(value) < 3.0) return std::nullopt;
  return Fingerprint(value, key);
}

// Forms under 8 bytes are dropped, but no entropy test applies here, unlike in
// NewStoredValueFingerprint. A value whose forms are all short gives a guard with no forms.
StoredValueGuard NewStoredValueGuard(std::string_view value, const ManifestKeyRef& key) {
  StoredValueGuard g;
  for (const std::string& form : GuardForms(value))
    if (form.size() >= 8) g.forms.push_back(Fingerprint(form, key));
  return g;
}

Error NewStoredValuesUncheckedError(StoredValuesUnchecked info) {
  std::string msg = "secrets: profile text not saved: ";
  if (!info.refs.empty()) {
    // At most five refs are named: with 7 refs the message lists 5 and adds "and 2 more".
    std::vector<std::string> shown(info.refs.begin(), info.refs.begin() + std::min<size_t>(5, info.refs.size()));
    msg += fmt::format("the stored values of {} ref(s) ({}", info.refs.size(), strutil::Join(shown, ", "));
    if (info.refs.size() > 5) msg += fmt::format(", and {} more", info.refs.size() - 5);
    msg +=
        ") have no fingerprint under the current manifest.key, so the text could not be checked "
        "against them. Restore diagnostics/manifests/manifest.key in the Zolvane home, or run `zv "
        "secrets set <ref>` for each to re-key its row, and retry. ";
  } else {
    msg += "the release manifest key could not be read or created, so the text could not be checked against stored values. ";
  }
  if (info.key_unusable)
    msg += "If diagnostics/manifests/manifest.key is not a valid key, move it aside so a new one is created. ";
  msg += "Clearing a field (passing it empty) is never refused";
  return Error::Typed(std::move(msg), std::move(info), {ErrStoredValuesUnchecked()});
}

StoredValueRedactorResult StoredValueRedactor(const IndexDocument& doc, const ManifestKeyRef& key) {
  std::vector<RedactionFingerprint> rows;
  std::vector<std::string> unchecked;
  for (const IndexEntry& e : doc.refs) {
    const auto& f = e.value_fingerprint;
    // Values under 16 bytes are neither matched nor reported as unchecked, so a 12-byte value does
    // not block a save.
    if (!f || f->len < 16) continue;
    // An hmac can only be compared under the key that made it, so a row from another key, or any
    // row when no key is given, goes to the unchecked list.
    if (!f->hmac.empty() && key && f->key_id == key->Id()) {
      rows.push_back(RedactionFingerprint{e.ref, "", f->hmac, f->len, f->prefix_tag, key});
    } else {
      unchecked.push_back(e.ref);
    }
  }
  std::sort(unchecked.begin(), unchecked.end());
  return {FingerprintRedactor(rows), std::move(unchecked)};
}

Error CheckTextOmitsStoredValues(const FingerprintRedactor& redactor, const Error& check_error,
                                 const Source& source, const std::vector<ProfilePatch>& patches) {
  // An empty redactor ends the check only when there is no check_error; with one, the texts must
  // still be gathered to see whether anything is being saved.
  if (redactor.Len() == 0 && !check_error) return {};
  std::vector<TextField> texts = PatchTexts(patches);
  // PatchTexts works with an empty Source, so the real source path has to be added here to be
  // checked.
  if (!source.path.empty()) texts.push_back({"source.path", source.path, true});
  for (const TextField& f : texts) {
    // Returned inside the loop so that the error refuses only a save that carries text; clearing
    // fields still succeeds.
    if (check_error) return check_error;
    if (!redactor.Clusters(f.text).empty())
      return Errorf(
          "{}: {} contains a stored secret value (the value of this or another stored ref); metadata must "
          "never hold a value, so remove that text from {} and retry",
          ErrInvalidMetadata(), f.name, f.name);
  }
  return {};
}

Result<std::string> ReleaseManifestsDir(const std::string& setting) {
  if (!setting.empty()) return setting;
  ZV_ASSIGN_OR_RETURN(std::string home, ZolvaneHome());
  return pathx::Join({home, "diagnostics", "manifests"});
}

Error CheckReleasedValues(const std::string& setting, const std::vector<ProfilePatch>& patches) {
  std::vector<TextField> texts = PatchTexts(patches);
  // Leaves before the directory is looked up, so a patch without text cannot fail on an unreadable
  // manifest.
  if (texts.empty()) return {};
  auto dir = ReleaseManifestsDir(setting);
  if (!dir.ok()) return ErrProfileTextNotSaved();
  LoadedFingerprints loaded = LoadRedactionFingerprints(dir.value());
  if (loaded.err) return ErrProfileTextNotSaved();
  if (loaded.rows.empty()) return {};
  FingerprintRedactor r(loaded.rows);
  for (const TextField& f : texts)
    if (r.RedactCounted(f.text).count > 0)
      return Errorf("{}: {} contains a secret value this device released; metadata must never hold a value",
                    ErrInvalidMetadata(), f.name);
  return {};
}

// Failure is a warning and not an error: the value can still be stored, only without an hmac. A
// null warn sends the text to standard error.
ManifestKeyRef StoredValueKey(const std::string& setting, io::Writer* warn) {
  auto dir = ReleaseManifestsDir(setting);
  Error err = dir.ok() ? Error() : dir.error();
  if (dir.ok()) {
    auto key = EnsureManifestKey(dir.value());
    if (key.ok()) return key.value();
    err = key.error();
  }
  std::string what = errors::Is(err, ErrManifestKeyInvalid())
                         ? "is not a valid key; move it aside so a new one is created"
                         : "could not be read or created";
  io::Writer& w = warn ? *warn : io::Stderr();
  (void)w.Write(fmt::format(
      "warning: secrets: diagnostics/manifests/manifest.key in the Zolvane home {}. The value is stored "
      "without a fingerprint, so profile text will be refused until the key is fixed and the value is set "
      "again.\n",
      what));
  return nullptr;
}

ManifestKeyRef CurrentStoredValueKey(const std::string& setting) {
  auto dir = ReleaseManifestsDir(setting);
  if (!dir.ok()) return nullptr;
  auto key = LoadManifestKey(dir.value());
  return key.ok() ? key.value() : nullptr;
}

}  // namespace zv::secrets
