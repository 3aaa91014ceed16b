/*
 * Gathers the metadata of stored secrets into one document, renders it as JSON and can seal that
 * JSON under a passphrase. ExportInventory reads the store's entries, tallies the grants by secret
 * reference and fetches the values when asked. EncryptExportDocument takes a finished document and
 * passes it through ExportToJSON, so a field the JSON leaves out is missing from the sealed text
 * as well.
 */
#include "secrets/secrets/export.h"

#include <algorithm>
#include <map>

#include "base/timefmt/timefmt.h"
#include "secrets/secrets/grants.h"
#include "secrets/secrets/store.h"
#include "secrets/secrets/vault.h"

namespace zv::secrets {

const Error& ErrExportNeedsStore() {
  static const Error e = Error::Sentinel("secrets: export needs a store");
  return e;
}

bool Export::HoldsValues() const {
  return std::any_of(Secrets.begin(), Secrets.end(), [](const ExportedSecret& s) { return !s.Value.empty(); });
}

json::Value ExportToJSON(const Export& doc) {
  json::Array list;
  for (const ExportedSecret& s : doc.Secrets) {
    json::Object o;
    o.Set("name", s.Name);
    if (!s.Creator.empty()) o.Set("creator", s.Creator);
    o.Set("created_at", timefmt::FormatRFC3339NanoUTC(s.CreatedAt));
    // Time{} stands for "no rotation recorded", so the key is left out instead of printing a zero
    // date.
    if (s.RotatedAt != Time{}) o.Set("rotated_at", timefmt::FormatRFC3339NanoUTC(s.RotatedAt));
    o.Set("rotate_ttl_days", s.RotateTTLDays);
    o.Set("grant_count", s.GrantCount);
    if (!s.Profile.IsZero()) o.Set("profile", ProfileToJSON(s.Profile));
    if (!s.Source.IsZero()) o.Set("source", json::Object{{"type", s.Source.type}, {"path", s.Source.path}});
    // An empty value also leaves the key out, so the JSON of an empty secret looks the same as
    // that of an export without values.
    if (!s.Value.empty()) o.Set("value", std::string(s.Value.View()));
    list.emplace_back(std::move(o));
  }
  json::Object d;
  d.Set("schema_version", doc.SchemaVersion);
  d.Set("exported_at", timefmt::FormatRFC3339NanoUTC(doc.ExportedAt));
  d.Set("backend", doc.Backend);
  d.Set("secrets", json::Value(std::move(list)));
  return json::Value(std::move(d));
}

Result<Export> ExportInventory(const ctx::Context& ctx, Store* store, const GrantsStore* grants,
                               const std::string& backend, bool include_values, const std::function<Time()>& clock) {
  if (!store) return ErrExportNeedsStore();
  ZV_ASSIGN_OR_RETURN(std::vector<Metadata> entries, store->Entries(ctx));
  Export doc;
  std::map<std::string, int64_t> counts;
  if (grants) {
    auto listed = grants->List(ctx);
    if (listed.ok()) {
      // Tallied without looking at a grant's state, under the same reference the entries carry:
      // two grants on one Ref give 2, and a grant whose Ref has no entry shows up nowhere.
      for (const Grant& g : *listed) ++counts[g.Scope.Ref];
    } else {
      doc.GrantCountsUnavailable = listed.error();
    }
  }
  for (const Metadata& m : entries) {
    ExportedSecret s;
    s.Name = m.Ref;
    s.Creator = m.Creator;
    s.CreatedAt = m.CreatedAt;
    s.RotatedAt = m.RotatedAt;
    // A window of zero or less counts as unset and is exported as 90 days.
    s.RotateTTLDays = m.RotateTTLDays > 0 ? m.RotateTTLDays : kDefaultExportRotateDays;
    if (auto it = counts.find(m.Ref); it != counts.end()) s.GrantCount = it->second;
    s.Profile = m.Profile;
    s.Source = m.Source;
    if (include_values) {
      auto got = store->Get(ctx, m.Ref);
      if (!got.ok()) return Errorf("secrets: export a value: {}", got.error());
      s.Value = age::SecretBytes::Adopt(std::move(got->first));
    }
    doc.Secrets.push_back(std::move(s));
  }
  // Sorting by name keeps the output independent of the order in which the store lists its
  // entries.
  std::sort(doc.Secrets.begin(), doc.Secrets.end(),
            [](const ExportedSecret& a, const ExportedSecret& b) { return a.Name < b.Name; });
  Time now = clock ? clock() : std::chrono::system_clock::now();
  doc.ExportedAt = now;
  doc.Backend = backend;
  return doc;
}

Result<std::string> EncryptExportDocument(const Export& doc, std::string_view passphrase, int work_factor) {
  // Checked first, so no plaintext JSON is built for a passphrase that cannot be used.
  if (passphrase.empty()) return Errorf("secrets: encrypt export: {}", ErrPassphraseEmpty());
  age::SecretBytes plain = age::SecretBytes::Adopt(json::Compact(ExportToJSON(doc)));
  // The scrypt work factor is an exponent of two: 18 means 2^18 = 262144 rounds of cost.
  auto sealed = age::Encrypt({age::Recipient::Scrypt(passphrase, work_factor > 0 ? work_factor : 18)}, plain.View());
  if (!sealed.ok()) return Errorf("secrets: encrypt export: {}", sealed.error());
  return sealed;
}

}  // namespace zv::secrets
