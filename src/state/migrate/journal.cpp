#include "state/migrate/journal.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::migrate {
namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string ToHex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

Result<std::string> FromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return Error::New("journal: odd hex length");
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return Error::New("journal: bad hex digit");
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

}  // namespace

std::string MetadataDir(const std::string& product_home) {
  return pathx::Join({product_home, ".migrate"});
}

Result<std::string> CaptureRollbackJournal(const std::string& product_home,
                                           const std::string& plan_id,
                                           const std::vector<std::string>& paths) {
  json::Array entries;
  for (const std::string& p : paths) {
    json::Object e;
    e.Set("path", p);
    e.Set("operation", "update");
    auto data = fsutil::ReadFile(p);
    if (data.ok()) {
      e.Set("existed", true);
      e.Set("content_hex", ToHex(*data));
    } else if (fsutil::IsNotExist(data.error())) {
      e.Set("existed", false);
    } else {
      return Errorf("journal: read {}: {}", p, data.error());
    }
    entries.push_back(json::Value(std::move(e)));
  }
  json::Object doc;
  doc.Set("schema_version", 1);
  doc.Set("plan_id", plan_id);
  doc.Set("entries", json::Value(std::move(entries)));
  const std::string dir = MetadataDir(product_home);
  if (Error e = fsutil::MkdirAll(dir, 0700)) return Errorf("journal: create dir: {}", e);
  const std::string path = pathx::Join({dir, ".migrate-journal-" + plan_id + ".json"});
  if (Error e = fsutil::WriteFileAtomic(path, json::Indented(json::Value(std::move(doc))), 0600))
    return Errorf("journal: write: {}", e);
  return path;
}

void DiscardRollbackJournal(const std::string& journal_path) {
  if (strutil::TrimSpace(journal_path).empty()) return;
  ::unlink(journal_path.c_str());
}

Error RestoreRollbackJournal(const std::string& journal_path) {
  auto data = fsutil::ReadFile(journal_path);
  if (!data.ok()) return Errorf("journal: read {}: {}", journal_path, data.error());
  auto doc = json::Decode(*data);
  if (!doc.ok()) return Errorf("journal: parse {}: {}", journal_path, doc.error());
  const json::Value* entries = doc->Get("entries");
  if (entries == nullptr || !entries->is_array())
    return Error::New(fmt::format("journal: {} has no entries", journal_path));
  for (const json::Value& e : entries->as_array()) {
    const std::string path = e.GetString("path");
    if (path.empty()) continue;
    const json::Value* existed = e.Get("existed");
    if (existed != nullptr && existed->is_bool() && existed->as_bool()) {
      auto content = FromHex(e.GetString("content_hex"));
      if (!content.ok()) return content.error();
      if (Error w = fsutil::WriteFileAtomic(path, *content, 0600))
        return Errorf("journal: restore {}: {}", path, w);
    } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Errorf("journal: remove {}: {}", path, fsutil::Errno(errno));
    }
  }
  DiscardRollbackJournal(journal_path);
  return {};
}

}  // namespace zv::migrate
