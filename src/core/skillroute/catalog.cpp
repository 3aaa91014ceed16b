/*
 * Turns diagnostics into JSON and serves a fixed list of skill copies whose answer is set at
 * construction.
 */
#include "core/skillroute/catalog.h"

namespace zv::skillroute {

json::Value ToJSON(const Diagnostic& d) {
  json::Object o;
  o.Append("code", d.Code);
  o.Append("message", d.Message);
  if (!d.Subjects.empty()) {
    json::Array subjects;
    for (const std::string& s : d.Subjects) subjects.push_back(s);
    o.Append("subjects", json::Value(std::move(subjects)));
  }
  return o;
}

StaticCatalog::StaticCatalog(std::vector<Entry> entries, std::vector<Diagnostic> warnings)
    : answer_{std::move(entries), std::move(warnings)} {}

Result<CatalogAnswer> StaticCatalog::Entries(const ctx::Context& ctx) const {
  // A context that already carries an error yields that error. Otherwise the return copies both
  // vectors, so a caller may change its answer freely.
  if (Error err = ctx.Err()) return err;
  return answer_;
}

StaticCatalog NewStaticCatalog(std::vector<Entry> entries, std::vector<Diagnostic> warnings) {
  return StaticCatalog(std::move(entries), std::move(warnings));
}

}  // namespace zv::skillroute
