/*
 * Reads and strictly decodes a kit package's registrations file, compares it with the kit it
 * should describe, and creates, releases and prunes the run directories that packages are unpacked
 * into. ReadNeutralRegistrations cuts the first JSON value out of the text with FirstValueEnd and
 * hands it to a Decoder, whose first error decides the outcome. It checks shape only, so values
 * are compared separately in CheckRegistrationsMatch. CreateRun makes a randomly named directory
 * under the kit's digest folder, Release deletes one run, and Prune sweeps up older ones. Deletion
 * goes through RemoveAll, while digest folders go by plain rmdir, which fails harmlessly while
 * another run is still inside.
 */
#include "core/kitpackage/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <set>

#include <fmt/format.h>

#include "base/errors/error.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitpackage/archive.h"
#include "core/remote_registry/registry.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"

namespace zv::kitpackage {
namespace {

using remote_registry::ErrInvalidArtifact;
using strutil::Quote;

namespace stdfs = std::filesystem;

// The end of the first JSON value of text (after leading white space), or
// npos when it does not end. Only brackets and strings are tracked; the
// decoder checks the rest.
size_t FirstValueEnd(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
    ++i;
  // Empty or blank text has no value to cut, so the caller passes the whole text on and the
  // decoder reports the error.
  if (i == text.size()) return std::string_view::npos;
  if (text[i] != '{' && text[i] != '[') {
    // A scalar: up to the next white space.
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n' && text[i] != '\r')
      ++i;
    return i;
  }
  // Brackets inside strings must not count. In {"a":"}"} x the brace at index 6 is skipped as
  // string content, the one at index 8 brings depth to 0, and 9 is returned, leaving " x" as the
  // rest.
  int depth = 0;
  bool inString = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // Steps over the escaped byte, so that \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '{' || c == '[') ++depth;
    else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
  }
  return std::string_view::npos;
}

// Walks a parsed value and fills the registration structs. Each method returns false on failure,
// so calls can be chained with && and stop at the first problem. Output filled before a failure
// stays partly written; the caller must look at err before using it.
struct Decoder {
  std::string err;

  bool Fail(std::string msg) {
    // The first message wins; later ones are dropped.
    if (err.empty()) err = std::move(msg);
    return false;
  }
  bool object(const json::Value& v, const std::string& where, const std::set<std::string>& allowed) {
    if (!v.is_object()) return Fail(fmt::format("json: cannot unmarshal into {}: not an object", where));
    // One member outside the allowed set refuses the whole object, but an allowed member that is
    // absent is not reported here.
    for (const auto& m : v.as_object())
      if (allowed.count(m.first) == 0)
        return Fail(fmt::format("json: unknown field {}", Quote(m.first)));
    return true;
  }
  bool Text(const json::Value* v, const std::string& where, std::string* out) {
    // An absent member and an explicit null both leave the field at its default. A registrations
    // file without schemaVersion therefore decodes to an empty string, which
    // CheckRegistrationsMatch then refuses.
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_string()) return Fail(fmt::format("json: cannot unmarshal into {} of type string", where));
    *out = v->as_string();
    return true;
  }
  bool exports(const json::Value* v, const std::string& where, std::vector<NeutralExport>* out) {
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_array()) return Fail(fmt::format("json: cannot unmarshal into {}: not an array", where));
    for (const json::Value& e : v->as_array()) {
      // Must come before the Get calls below, as it establishes that the element is an object. A
      // null element is refused here, unlike a null list.
      if (!object(e, where, {"name", "path"})) return false;
      NeutralExport x;
      if (!Text(e.Get("name"), where + ".name", &x.Name) || !Text(e.Get("path"), where + ".path", &x.Path))
        return false;
      out->push_back(std::move(x));
    }
    return true;
  }
  bool hooks(const json::Value* v, NeutralHooks* out) {
    if (v == nullptr || v->is_null()) return true;
    if (!object(*v, "hooks", {"source", "entrypoints", "registrations"})) return false;
    if (!Text(v->Get("source"), "hooks.source", &out->Source)) return false;
    if (const json::Value* e = v->Get("entrypoints"); e != nullptr && !e->is_null()) {
      if (!e->is_array()) return Fail("json: cannot unmarshal into hooks.entrypoints: not an array");
      for (const json::Value& s : e->as_array()) {
        std::string t;
        if (!Text(&s, "hooks.entrypoints", &t)) return false;
        // A null entry passes Text untouched and is stored as an empty string, so entry positions
        // are kept.
        out->Entrypoints.push_back(std::move(t));
      }
    }
    if (const json::Value* r = v->Get("registrations"); r != nullptr && !r->is_null()) {
      if (!r->is_array()) return Fail("json: cannot unmarshal into hooks.registrations: not an array");
      for (const json::Value& reg : r->as_array()) {
        if (!object(reg, "hooks.registrations", {"event", "matcher", "handler"})) return false;
        NeutralHookRegistration x;
        if (!Text(reg.Get("event"), "hooks.registrations.event", &x.Event) ||
            !Text(reg.Get("matcher"), "hooks.registrations.matcher", &x.Matcher))
          return false;
        if (const json::Value* h = reg.Get("handler"); h != nullptr && !h->is_null()) {
          if (!h->is_object())
            return Fail("json: cannot unmarshal into hooks.registrations.handler: not an object");
          // Handler members are not checked against a name list; each value is kept as compact
          // JSON text for a later consumer to interpret.
          for (const auto& m : h->as_object()) x.Handler.emplace_back(m.first, json::Compact(m.second));
        }
        out->Registrations.push_back(std::move(x));
      }
    }
    return true;
  }
};

std::string RandomSuffix() {
  // One generator per thread, seeded on first use, so concurrent callers need no lock. The width
  // is fixed at 16 hex digits: 255 gives 00000000000000ff.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

}  // namespace

Result<NeutralRegistrations> ReadNeutralRegistrations(const std::string& contentDir,
                                                      const std::string& kitID) {
  std::string path = pathx::Join({contentDir, kitID, ".zolvane", "registrations.json"});
  auto data = ReadBoundedFile(path, kMaxRegistrationsBytes);
  if (!data.ok())
    return Error::Wrapping(fmt::format("{}: neutral package registrations: {}",
                                       ErrInvalidArtifact().Message(), data.error().Message()),
                           {ErrInvalidArtifact()});
  auto decodeFailed = [](const std::string& why) {
    return Error::Wrapping(fmt::format("{}: decode neutral package registrations: {}",
                                       ErrInvalidArtifact().Message(), why),
                           {ErrInvalidArtifact()});
  };
  // A view into data, as is rest further down, so data has to outlive both.
  std::string_view text = *data;
  size_t end = FirstValueEnd(text);
  // When the first value never ends, the whole text is decoded, so the decoder's own message
  // explains what is wrong.
  auto doc = json::Decode(text.substr(0, end == std::string_view::npos ? text.size() : end));
  if (!doc.ok()) return decodeFailed(doc.error().Message());
  Decoder d;
  NeutralRegistrations r;
  const json::Value& v = *doc;
  // The body is empty on purpose: the condition runs the decoding steps in order and stops at the
  // first failure, which is then read from d.err.
  if (d.object(v, "NeutralRegistrations",
               {"schemaVersion", "kitId", "kitVersion", "kitRootToken", "agents", "commands",
                "skills", "hooks"}) &&
      d.Text(v.Get("schemaVersion"), "schemaVersion", &r.SchemaVersion) &&
      d.Text(v.Get("kitId"), "kitId", &r.KitID) &&
      d.Text(v.Get("kitVersion"), "kitVersion", &r.KitVersion) &&
      d.Text(v.Get("kitRootToken"), "kitRootToken", &r.KitRootToken) &&
      d.exports(v.Get("agents"), "agents", &r.Agents) &&
      d.exports(v.Get("commands"), "commands", &r.Commands) &&
      d.exports(v.Get("skills"), "skills", &r.Skills) && d.hooks(v.Get("hooks"), &r.Hooks)) {
  }
  if (!d.err.empty()) return decodeFailed(d.err);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : text.substr(end);
  // Checked last, so a malformed first value is reported as a decode error rather than as trailing
  // data. White space after the value is accepted.
  if (!strutil::TrimSpace(rest).empty())
    return Errorf("{}: neutral package registrations hold trailing data", ErrInvalidArtifact());
  return r;
}

// Compares byte for byte and reports only the first mismatch. The schema comes first, since the
// other members only have a known meaning under the expected one.
Error CheckRegistrationsMatch(const NeutralRegistrations& regs, const std::string& kitID,
                              const std::string& kitVersion) {
  if (regs.SchemaVersion != kRegistrationsSchema)
    return Errorf("{}: neutral package registrations schema {}, want {}", ErrInvalidArtifact(),
                  Quote(regs.SchemaVersion), Quote(kRegistrationsSchema));
  if (regs.KitID != kitID)
    return Errorf("{}: neutral package registrations name kit {}, want {}", ErrInvalidArtifact(),
                  Quote(regs.KitID), Quote(kitID));
  if (regs.KitVersion != kitVersion)
    return Errorf("{}: neutral package registrations version {}, kit.yaml version {}",
                  ErrInvalidArtifact(), Quote(regs.KitVersion), Quote(kitVersion));
  if (regs.KitRootToken != kKitRootToken)
    return Errorf("{}: neutral package registrations kit root token {}, want {}",
                  ErrInvalidArtifact(), Quote(regs.KitRootToken), Quote(kKitRootToken));
  return {};
}

Error RemoveAll(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports a file system failure through ec instead of throwing, so it
  // can be returned as an Error.
  stdfs::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return fsutil::NewPathError("remove", path, fsutil::Errno(ec.value()));
  return {};
}

// runDir is not cleared. A second call finds the path gone, which RemoveAll counts as success, and
// the rmdir result is ignored.
Error NeutralInstall::Release() {
  if (runDir.empty()) return {};
  if (Error e = RemoveAll(runDir)) return Errorf("neutral package: release run directory: {}", e);
  ::rmdir(pathx::Dir(runDir).c_str());  // the digest directory, when now empty
  return {};
}

Result<NeutralStore> DefaultNeutralStore() {
  auto base = remote_registry::CacheBaseDir();
  if (!base.ok()) return base.error();
  return NeutralStore{*base};
}

Result<std::string> NeutralStore::CreateRun(const std::string& kitID,
                                            const std::string& digest) const {
  std::string dir = pathx::Join({Base, kitID, "neutral", digest});
  if (Error e = fsutil::MkdirAll(dir, 0700)) return Errorf("neutral package: create store: {}", e);
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string run = pathx::Join({dir, ".run-" + RandomSuffix()});
    // mkdir both tests and claims the name in one step, so two processes cannot get the same run.
    // Only EEXIST is worth a new suffix; any other errno would recur and ends the loop at once.
    if (::mkdir(run.c_str(), 0700) == 0) return run;
    if (errno != EEXIST)
      return Errorf("neutral package: create run directory: {}",
                    fsutil::NewPathError("mkdir", run, fsutil::Errno(errno)));
  }
  return Errorf("neutral package: create run directory: {}",
                fsutil::NewPathError("mkdir", dir, fsutil::Errno(EEXIST)));
}

// Best effort: whatever cannot be listed, examined or deleted is skipped without a report. The
// keepDigest folder is swept too; only the folder itself is spared.
void NeutralStore::Prune(const std::string& kitID, const std::string& keepDigest,
                         const std::string& keepRun,
                         std::chrono::system_clock::time_point now) const {
  std::string neutral = pathx::Join({Base, kitID, "neutral"});
  auto digests = fsutil::ListDirNames(neutral);
  if (!digests.ok()) return;
  for (const std::string& digest : *digests) {
    const std::string digestDir = pathx::Join({neutral, digest});
    // Lstat does not follow links, so a link in place of a digest folder is left alone and nothing
    // behind it is deleted.
    auto look = fsutil::Lstat(digestDir);
    if (!look.ok() || !look->IsDir()) continue;
    auto inner = fsutil::ListDirNames(digestDir);
    if (!inner.ok()) continue;
    std::vector<std::string> doomed;
    for (const std::string& name : *inner) {
      std::string full = pathx::Join({digestDir, name});
      if (full == pathx::Clean(keepRun)) continue;
      // The age limit protects runs that another process may still be using. Entries without this
      // prefix are removed whatever their age.
      if (name.rfind(".run-", 0) == 0) {
        auto info = fsutil::Lstat(full);
        if (!info.ok()) continue;
        // A run modified 23 hours ago stays and one at exactly 24 hours goes. A modification time
        // later than now gives a negative age, so that run stays.
        if (now - info->mtime < std::chrono::hours(24)) continue;
      }
      doomed.push_back(full);
    }
    for (const std::string& d : doomed) (void)RemoveAll(d);
    // Succeeds only on an empty folder, so one that still holds a young run survives.
    if (digest != keepDigest) ::rmdir(digestDir.c_str());
  }
}

}  // namespace zv::kitpackage
