/*
 * Names foundations and decides which skills count as shared. VendraShared asks SharedSet, which
 * decodes the embedded JSON document once through MustSharedAliasSet and keeps the result for the
 * life of the process, then falls back to the reserved prefixes. DecodeSharedAliasSet runs the
 * same strict decoder but returns the error where MustSharedAliasSet aborts. The name helpers are
 * pure string functions that convert between package identities and foundation names.
 */
#include "core/personalkit/foundation.h"

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "core/personalkit/manifest.h"
#include "install/skilltree/identity.h"

namespace zv::personalkit {

namespace {

// The identities the product's own kits share. The list is derived from
// every installable kit of the kits folder through the kit loader; kit
// skills under the zv- prefix are shared by rule and left out.
constexpr std::string_view kSharedAliasJSON = R"({
  "schemaVersion": 1,
  "env": "VENDRA_SHARED_SKILL_ALIASES",
  "derivation": "Every installable kit in kits/ resolved through the kit loader; a skill is shared when the core composition kit authors it or more than one installable kit ships it. Identities whose name starts with zv- or zv: are left out because Vendra already treats them as shared.",
  "kits": ["torvik", "velcana"],
  "identities": []
})";

// Compares in lower case, so "ZV-Tools" counts as reserved too.
bool HasReservedPrefix(std::string_view s) {
  std::string lower = strutil::ToLower(s);
  return lower.starts_with("zv-") || lower.starts_with("zv:");
}

Result<std::vector<std::string>> StringArray(const json::Value& v, std::string_view member) {
  if (!v.is_array()) return zv::Error::New(fmt::format("{} must be an array", member));
  std::vector<std::string> out;
  for (const json::Value& item : v.as_array()) {
    if (!item.is_string()) return zv::Error::New(fmt::format("{} must hold strings", member));
    out.push_back(item.as_string());
  }
  return out;
}

struct SharedDoc {
  // Stays 0 when the document has no schemaVersion, so the final check in DecodeShared refuses a
  // missing version as well as a wrong one.
  int64_t schema = 0;
  std::set<std::string> identities;
};

Result<SharedDoc> DecodeShared(std::string_view document) {
  json::DecodeOptions opts;
  opts.reject_duplicate_keys = true;
  opts.reject_invalid_utf8 = true;
  Result<json::Value> v = json::Decode(document, opts);
  if (!v) return v.error();
  if (!v->is_object()) return zv::Error::New("the document must be an object");
  SharedDoc doc;
  for (const auto& [key, value] : v->as_object()) {
    if (key == "schemaVersion") {
      if (!value.GetInt64(&doc.schema)) return zv::Error::New("schemaVersion must be an integer");
    } else if (key == "env" || key == "derivation") {
      if (!value.is_string()) return zv::Error::New(fmt::format("{} must be a string", key));
    } else if (key == "kits" || key == "identities") {
      Result<std::vector<std::string>> list = StringArray(value, key);
      if (!list) return list.error();
      // The kits list is checked for shape but not kept; only identities feed the set, where
      // duplicates collapse.
      if (key == "identities") doc.identities.insert(list->begin(), list->end());
    } else {
      // Unknown members are refused, so a new member in the document needs a branch here first.
      return zv::Error::New(fmt::format("unknown member {}", strutil::Quote(key)));
    }
  }
  if (doc.schema != 1) return zv::Error::New(fmt::format("schemaVersion {} is not 1", doc.schema));
  return doc;
}

// Built at the first resolution, not at every start of the program; a broken
// embedded document stops it there, and the document's own test fails first.
const std::set<std::string>& SharedSet() {
  static const std::set<std::string> set = MustSharedAliasSet(kSharedAliasJSON);
  return set;
}

}  // namespace

std::string VendraFoundationName(std::string_view package) {
  // Found in package, not in handle, so it stays valid after the "@" is removed. "@acme/tools"
  // gives the prefix followed by "acme/tools"; without a slash the whole text is the handle and
  // the result ends in "/".
  size_t slash = package.find('/');
  std::string_view handle = package.substr(0, slash);
  if (handle.starts_with('@')) handle.remove_prefix(1);
  std::string out(kVendraPrefix);
  out += handle;
  out += "/";
  if (slash != std::string_view::npos) out += package.substr(slash + 1);
  return out;
}

// Returns what follows the first slash, "tools" for "@acme/tools", and "" when there is no slash.
std::string NameOf(std::string_view identity) {
  size_t slash = identity.find('/');
  return slash == std::string_view::npos ? std::string() : std::string(identity.substr(slash + 1));
}

bool ValidFoundationId(std::string_view id) {
  if (MatchesName(id)) return true;
  if (!id.starts_with(kVendraPrefix)) return false;
  // Undoes VendraFoundationName: the prefix is swapped back for "@", so the identity rules of the
  // skill tree decide. ValidateIdentity yields an error status, hence the negation.
  std::string identity = "@" + std::string(id.substr(kVendraPrefix.size()));
  return !skilltree::ValidateIdentity(identity);
}

std::string_view SharedAliasDocument() { return kSharedAliasJSON; }

Result<std::set<std::string>> DecodeSharedAliasSet(std::string_view document) {
  Result<SharedDoc> doc = DecodeShared(document);
  if (!doc) return doc.error();
  return std::move(doc->identities);
}

std::set<std::string> MustSharedAliasSet(std::string_view document) {
  Result<SharedDoc> doc = DecodeShared(document);
  if (!doc) {
    int64_t schema = 0;
    // A second, lenient decode whose only use is to put the schema number in the message; it stays
    // 0 when even that cannot be read.
    if (Result<json::Value> v = json::Decode(document); v && v->is_object())
      if (const json::Value* sv = v->Get("schemaVersion")) (void)sv->GetInt64(&schema);
    std::fprintf(stderr, "personalkit: embedded %s is invalid (schema %lld): %s\n",
                 std::string(kSharedAliasDocumentName).c_str(), static_cast<long long>(schema),
                 doc.error().Message().c_str());
    std::abort();
  }
  return std::move(doc->identities);
}

// The listed identities are matched whole and case-sensitively, the prefixes against the name part
// or the alias. While the embedded identities list is empty, the prefixes alone decide:
// "@acme/zv-lint" is shared, "@acme/lint" only under an alias such as "zv:lint".
bool VendraShared(std::string_view identity, std::string_view alias) {
  if (SharedSet().contains(std::string(identity))) return true;
  return HasReservedPrefix(NameOf(identity)) || HasReservedPrefix(alias);
}

}  // namespace zv::personalkit
