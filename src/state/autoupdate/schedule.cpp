#include "state/autoupdate/schedule.h"

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "state/config/config.h"

namespace zv::autoupdate {

const Error& ErrInvalidSchedule() {
  static const Error e = Error::Sentinel("invalid auto-update schedule");
  return e;
}

Schedule ConfiguredSchedule(const std::string& product_home) {
  Schedule out;
  const std::string path = pathx::Join({product_home, "config.yaml"});
  auto doc = config::ReadConfigDocument(path);
  if (!doc.ok()) {
    const config::ConfigReadError* re = config::AsConfigReadError(doc.error());
    if (re != nullptr && re->parse) {
      out.Err = Errorf("auto-update: parse config {}: {}", path, re->cause);
    } else {
      out.Err =
          Errorf("auto-update: read config {}: {}", path, re != nullptr ? re->cause : doc.error());
    }
    return out;
  }
  if (!doc->root || !doc->root->IsMapping()) return out;
  const yamlx::Node* au = doc->root->Get("auto_update");
  if (au == nullptr || !au->IsMapping()) return out;
  const yamlx::Node* s = au->Get("schedule");
  if (s == nullptr || s->IsNull()) return out;
  const std::string raw = s->IsScalar() ? s->text() : yamlx::EmitFlow(*s);
  const std::string v = strutil::ToLower(strutil::TrimSpace(raw));
  if (v.empty()) return out;
  out.Set = true;
  if (v == "daily" || v == "weekly" || v == "off") {
    out.Value = v;
    return out;
  }
  out.Err = Errorf("{} {}: use daily, weekly, or off", ErrInvalidSchedule(), strutil::Quote(raw));
  return out;
}

}  // namespace zv::autoupdate
