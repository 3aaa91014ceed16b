/*
 * Decides whether a preview flag is on by putting an environment variable above a boolean in the
 * `features` mapping of the user's config.yaml, and tells which of the two decided. Explicit asks
 * the environment first and turns to Pref when the variable is absent; OptOutHint words its advice
 * from that answer. Pref gets its mapping from ReadSection, which keeps one parsed copy for the
 * process behind a mutex and parses again when the path, modification time or size differs.
 */
#include "state/featureflags/featureflags.h"

#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "base/pathx/pathx.h"
#include "platform/env/env.h"
#include "platform/userenv/userenv.h"
#include "state/config/config.h"
#include "platform/yamlx/yamlx.h"

namespace zv::featureflags {
namespace {

// The `features` mapping of the user configuration: name -> value node.
using Section = std::map<std::string, yamlx::Node>;

// The outcome of the last parse, failures included: err is kept beside the section, so a malformed
// file is not parsed again until its stamp changes.
struct CacheEntry {
  std::string path;
  int64_t mtime_ns = -1;
  int64_t size = -1;
  Section section;
  Error err;
  bool filled = false;
};

std::mutex& CacheMutex() {
  static std::mutex m;
  return m;
}
CacheEntry& Cache() {
  static CacheEntry e;
  return e;
}

// Fills out with the scalar-keyed entries. A file that does not exist is no error: out stays empty
// and the cache is left as it was.
Error ReadSection(Section& out) {
  auto path = ConfigPath();
  if (!path.ok()) return path.error();
  const std::string& p = path.value();
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return Error::New(fmt::format("featureflags: stat {}: {}", p, std::strerror(errno)));
  }
  const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // Held through the read and parse below, so threads arriving together wait and then find the
  // entry filled instead of parsing the file again.
  std::lock_guard<std::mutex> lock(CacheMutex());
  CacheEntry& c = Cache();
  if (c.filled && c.path == p && c.mtime_ns == mtime && c.size == st.st_size) {
    out = c.section;
    return c.err;
  }
  Section section;
  Error err;
  auto doc = config::ReadConfigDocument(p);
  if (!doc.ok()) {
    const config::ConfigReadError* re = config::AsConfigReadError(doc.error());
    if (re != nullptr && re->parse) {
      err = Errorf("featureflags: parse {}: {}", p, re->cause);
    } else {
      err = Errorf("featureflags: read {}: {}", p, re != nullptr ? re->cause : doc.error());
    }
  } else if (doc->root && doc->root->IsMapping()) {
    const yamlx::Node* f = doc->root->Get("features");
    if (f != nullptr && f->IsMapping()) {
      for (const auto& pair : f->pairs()) {
        // emplace does not overwrite, so of two equal keys the first one wins.
        if (pair.key.IsScalar()) section.emplace(pair.key.text(), pair.value);
      }
    }
  }
  // The stamp was taken before the read. If the file changes in between, the next call sees a
  // different stamp and reads again, rather than trusting old content under a new stamp.
  c = CacheEntry{p, mtime, static_cast<int64_t>(st.st_size), section, err, true};
  out = std::move(section);
  return err;
}

}  // namespace

bool ExactlyOne(std::string_view v) { return v == "1"; }
bool NotZero(std::string_view v) { return v != "0"; }

Result<std::string> Home() {
  const std::string zh = env::Get(env::kProductHomeVar);
  std::string home;
  if (!zh.empty()) {
    home = zh;
  } else {
    auto uh = userenv::Home();
    if (!uh.ok()) return uh.error();
    home = uh.value();  // <user home>/.zolvane
  }
  if (!pathx::IsAbs(home)) {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) {
      return Error::New(fmt::format("getwd: {}", std::strerror(errno)));
    }
    // A relative home is anchored at the working folder: `zh` seen from /work becomes /work/zh.
    home = pathx::Join({buf, home});
  }
  return pathx::Clean(home);
}

Result<std::string> ConfigPath() {
  auto h = Home();
  if (!h.ok()) return h.error();
  return pathx::Join({h.value(), "config.yaml"});
}

PrefValue Flag::Pref() const {
  PrefValue pv;
  Section section;
  if (Error err = ReadSection(section)) {
    pv.err = err;
    return pv;
  }
  auto it = section.find(Name);
  if (it == section.end()) return pv;
  if (auto b = it->second.IsBool() ? it->second.AsBool() : std::nullopt) {
    pv.value = *b;
    pv.set = true;
    return pv;
  }
  // The name is present but not a boolean. set stays false, so Explicit treats it like an absent
  // preference.
  pv.err = Error::New(fmt::format("featureflags: {} must be true or false", PrefKey()));
  return pv;
}

ExplicitState Flag::Explicit() const {
  // Lookup tells an empty variable from an absent one, and an empty one still decides: off under
  // ExactlyOne, on under NotZero.
  if (const std::optional<std::string> v = env::Lookup(Env)) {
    bool on = Parse ? Parse(*v) : ExactlyOne(*v);
    return {on, "env", true};
  }
  PrefValue pv = Pref();
  // on is false here whatever the feature's own default is, so callers must test is_explicit
  // before using it. The preference error is dropped; Pref still reports it.
  if (pv.err || !pv.set) return {false, "default", false};
  return {pv.value, "pref", true};
}

std::string Flag::OptOutHint() const {
  ExplicitState st = Explicit();
  if (!st.is_explicit || st.on) return "";
  if (st.source == "env") return fmt::format("unset {} (or set it to 1)", Env);
  return fmt::format("run `zv config prefs set {} true` (or unset it)", PrefKey());
}

const std::vector<Flag>& Flags() {
  static const std::vector<Flag> kFlags = {
      {"skill_store", "ZOLVANE_SKILL_STORE",
       "Store-backed skill projection (default: the mode `zv update --ssot` committed)",
       ExactlyOne},
      {"vendra", "ZOLVANE_VENDRA",
       "Vendra source provider (default: on once `zv update --ssot` committed the scope)",
       ExactlyOne},
      {"skill_overlays", "ZOLVANE_SKILL_OVERLAYS",
       "`zv skills kit` personal kit commands (default: on)", ExactlyOne},
      {"skill_exec_broker", "ZOLVANE_SKILL_EXEC_BROKER",
       "Sandboxed skill script execution (default: off)", ExactlyOne},
      {"skill_runtime", "ZOLVANE_SKILL_RUNTIME",
       "Per-skill runtime environments (default: on; the env var is a kill switch set to 0)",
       NotZero},
  };
  return kFlags;
}

// The pointer leads into the static list, so callers may keep it and must not free it.
const Flag* Find(std::string_view name) {
  for (const Flag& f : Flags()) {
    if (f.Name == name) return &f;
  }
  return nullptr;
}

}  // namespace zv::featureflags
