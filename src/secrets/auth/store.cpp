/*
 * Keeps the sign-ins in one JSON document with a member for each slot, and the API key in a file
 * beside it. Session reads and writes go through Locked, which takes the process mutex and then
 * the file lock. A change reads the whole document, alters one slot and replaces the file, so the
 * other slots survive. The API-key methods take no lock of their own, which lets LoadAPIKey run
 * inside a locked section. A caller that already holds the file lock must say so with LockHeld.
 */
#include "secrets/auth/store.h"

#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/lockhome/lockhome.h"
#include "platform/userenv/userenv.h"

namespace zv::auth {

ZV_DEFINE_SENTINEL(ErrAPIKeySignInChanged,
                   "auth: the API-key sign-in changed while this device was being enrolled for "
                   "sync")
ZV_DEFINE_SENTINEL(
    ErrSyncSignInAccount,
    "auth: the email sign-in for sync belongs to another account than the current sign-in")

namespace {

constexpr auto kLockWait = std::chrono::seconds(20);

// kAny has no key of its own and falls to "cli", so saving or clearing through a kAny store acts
// on that slot. Reading has a further fallback in SlotOf.
const char* SlotKey(Slot s) {
  switch (s) {
    case Slot::kApp:
      return "app";
    case Slot::kVault:
      return "vault";
    default:
      return "cli";
  }
}

// One mutex serves every store in the process, whatever its path.
std::mutex& ProcessMutex() {
  static std::mutex mu;
  return mu;
}

// Carries ENOENT, so a missing slot or a blank key looks to callers like a missing file.
Error NotExist(const std::string& path) {
  return fsutil::NewPathError("open", path, fsutil::Errno(ENOENT));
}

Error EnsurePrivateDir(const std::string& dir) {
  ZV_TRY_STATUS(fsutil::MkdirAll(dir, 0700));
  // Sets the mode on a folder that already existed as well, and regardless of the umask.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return fsutil::NewPathError("chmod", dir, fsutil::Errno(errno));
  }
  return {};
}

// Runs fn under the process mutex and, unless the caller holds it, the
// session file lock.
template <typename F>
auto Locked(const Store& st, F&& fn) -> decltype(fn()) {
  // The mutex is taken even when LockHeld is set, and it is not recursive: fn must not call Load,
  // Save, Clear or anything else that comes back through Locked, or the thread deadlocks. Being
  // declared first, it is also released last, after the file lock object is gone.
  std::lock_guard<std::mutex> guard(ProcessMutex());
  lockhome::Lock lock;
  if (!st.LockHeld) {
    // The lock file lies in this folder, so the folder must exist before the lock is taken.
    if (Error err = EnsurePrivateDir(st.Dir())) return err;
    auto l = lockhome::AcquirePath(ctx::Context::Background(), st.LockPath(), kLockWait);
    if (!l.ok()) return Errorf("auth: lock session: {}", l.error());
    lock = std::move(l).value();
  }
  return fn();
}

// The session document, or an empty object when it does not exist.
Result<json::Value> ReadDocument(const std::string& path, bool* exists) {
  auto data = fsutil::ReadFile(path);
  if (!data.ok()) {
    // Only a missing file counts as an empty document. Any other read error is returned, so a save
    // cannot replace sign-ins it was unable to read.
    if (fsutil::IsNotExist(data.error())) {
      *exists = false;
      return json::Value::MakeObject();
    }
    return data.error();
  }
  *exists = true;
  auto doc = json::Decode(data.value());
  if (!doc.ok()) return Errorf("auth: read {}: {}", path, doc.error());
  if (!doc.value().is_object())
    return Error::New(fmt::format("auth: read {}: not a JSON object", path));
  // A document without a version is accepted. One with another version is refused, which also
  // keeps a save from overwriting it.
  if (const json::Value* sv = doc.value().Get("schemaVersion"); sv != nullptr) {
    int64_t n = 0;
    if (!sv->GetInt64(&n) || n != kSessionDocumentSchema) {
      return Error::New(
          fmt::format("auth: unsupported session document schema {}", json::Compact(*sv)));
    }
  }
  return doc;
}

// A missing member, null and {} all count as an empty slot.
bool SlotHolds(const json::Value& doc, const char* key) {
  const json::Value* v = doc.Get(key);
  return v != nullptr && v->is_object() && !v->as_object().empty();
}

Error WriteDocument(const Store& st, json::Value doc) {
  // Set on each write, because the object ReadDocument makes for a missing file has no version.
  doc.as_object().Set("schemaVersion", kSessionDocumentSchema);
  ZV_TRY_STATUS(EnsurePrivateDir(st.Dir()));
  return fsutil::WriteFileAtomicDurable(st.Path, json::Indented(doc), 0600);
}

// The session of one slot of a document read under the lock.
Result<Session> SlotOf(const Store& st, const json::Value& doc, bool exists, Slot slot) {
  if (!exists) return NotExist(st.Path);
  const char* key = SlotKey(slot);
  // kAny prefers the command line's session and then the app's; the sync slot is not considered. A
  // document holding just "vault" therefore gives "not exist" here.
  if (slot == Slot::kAny && !SlotHolds(doc, "cli")) key = "app";
  if (!SlotHolds(doc, key)) return NotExist(st.Path);
  auto s = Session::FromJSON(*doc.Get(key));
  if (!s.ok()) return Errorf("auth: read {}: {}", st.Path, s.error());
  if (s.value().Token.empty()) return Error::New("auth: session token is empty");
  return s;
}

Result<Session> LoadSlot(const Store& st, Slot slot) {
  // A read of a home that never signed in writes nothing: no auth folder,
  // no lock file (the doctor and every status line read here). Saves
  // replace the file by rename, so a file missing now cannot be half there.
  if (auto info = fsutil::LstatIfPresent(st.Path); info.ok() && !info->has_value())
    return NotExist(st.Path);
  // The file may disappear between the check above and the lock, so ReadDocument tests for it
  // again through exists.
  return Locked(st, [&]() -> Result<Session> {
    bool exists = false;
    ZV_ASSIGN_OR_RETURN(json::Value doc, ReadDocument(st.Path, &exists));
    return SlotOf(st, doc, exists, slot);
  });
}

}  // namespace

std::string Store::Dir() const { return pathx::Dir(Path); }
// Renewals in reauth.cpp lock this same path, which keeps saves by other processes out while a
// token is being renewed.
std::string Store::LockPath() const { return pathx::Join({Dir(), "session.lock"}); }
std::string Store::APIKeyPath() const { return pathx::Join({Dir(), "api-key"}); }

Result<Session> Store::Load() const { return LoadSlot(*this, slot); }
Result<Session> Store::LoadCLI() const { return LoadSlot(*this, Slot::kCLI); }

Result<Session> Store::LoadVault() const { return LoadSlot(*this, Slot::kVault); }

namespace {

// Writes s into the sync slot beside the command line's sign-in, which must
// be readable and of the same account. Runs under the session lock.
Error WriteVaultSlot(const Store& st, const Session& s) {
  bool exists = false;
  ZV_ASSIGN_OR_RETURN(json::Value doc, ReadDocument(st.Path, &exists));
  auto cli = SlotOf(st, doc, exists, Slot::kCLI);
  if (!cli.ok())
    return Errorf("auth: a vault sign-in needs a CLI session beside it: {}", cli.error());
  // Keeps the document to one account: a sync session with another e-mail or registry is refused
  // and nothing is written.
  if (!SameAccount(*cli, s)) return ErrSyncSignInAccount();
  doc.as_object().Set(SlotKey(Slot::kVault), s.ToJSON());
  return WriteDocument(st, std::move(doc));
}

// Runs before the lock is taken, so an unsuitable session is refused without touching the disk.
// wrong_method is the caller's own error text.
Error CheckVaultSession(const Session& s, std::string_view method, const char* wrong_method) {
  if (s.AuthMethod != method) return Error::New(wrong_method);
  if (s.SessionID.empty()) return Error::New("auth: a vault sign-in needs a session ID");
  if (strutil::TrimSpace(s.Token).empty()) return Error::New("auth: session token is empty");
  return {};
}

}  // namespace

Error Store::SaveVaultDeviceSession(std::string_view api_key, const Session& s) const {
  if (Error err = CheckVaultSession(s, "api_key_device",
                                    "auth: a vault device session must be an api_key_device session"))
    return err;
  return Locked(*this, [&]() -> Error {
    // The key the session was made from must still be the saved one: a
    // login in between would pair this sync session with another sign-in.
    auto saved = LoadAPIKey();
    // LoadAPIKey returns the key trimmed, so the given one must be trimmed as well or a trailing
    // newline would look like a change.
    const std::string_view want = strutil::TrimSpace(api_key);
    // Sizes are compared first because sodium_memcmp reads want.size() bytes from both sides; it
    // then compares without its timing showing where they differ. A saved key that cannot be
    // loaded counts as changed.
    if (!saved.ok() || saved->size() != want.size() ||
        sodium_memcmp(saved->data(), want.data(), want.size()) != 0)
      return ErrAPIKeySignInChanged();
    return WriteVaultSlot(*this, s);
  });
}

Error Store::SaveVaultSession(const Session& s) const {
  if (Error err = CheckVaultSession(s, "email_otp",
                                    "auth: a vault sign-in saved by email must be an email_otp session"))
    return err;
  return Locked(*this, [&]() -> Error { return WriteVaultSlot(*this, s); });
}

Error Store::Save(const Session& s) const {
  if (strutil::TrimSpace(s.Token).empty()) return Error::New("auth: session token is empty");
  return Locked(*this, [&]() -> Error {
    bool exists = false;
    ZV_ASSIGN_OR_RETURN(json::Value doc, ReadDocument(Path, &exists));
    // Replaces this slot's member and leaves the others. Unlike the vault saves it does not
    // compare accounts.
    doc.as_object().Set(SlotKey(slot), s.ToJSON());
    return WriteDocument(*this, std::move(doc));
  });
}

Error Store::SaveCLI(const Session& s) const {
  if (s.AuthMethod == "api_key_device") {
    return Error::New(
        "auth: an api_key_device session belongs in the vault slot, not the CLI slot");
  }
  // The copy keeps Path and LockHeld, so this also works for a caller that holds the lock.
  Store cli = *this;
  cli.slot = Slot::kCLI;
  return cli.Save(s);
}

Error Store::Clear() const {
  return Locked(*this, [&]() -> Error {
    bool exists = false;
    ZV_ASSIGN_OR_RETURN(json::Value doc, ReadDocument(Path, &exists));
    if (!exists) return {};
    doc.as_object().Erase(SlotKey(slot));
    // Clearing the last filled slot deletes the file, and later loads then return early without
    // taking the lock. With "cli" and "vault" both filled, clearing "cli" rewrites the document
    // with "vault" alone.
    if (!SlotHolds(doc, "cli") && !SlotHolds(doc, "app") && !SlotHolds(doc, "vault")) {
      // A file that is already gone is the wanted result, so ENOENT is not an error.
      if (::unlink(Path.c_str()) != 0 && errno != ENOENT) {
        return fsutil::NewPathError("remove", Path, fsutil::Errno(errno));
      }
      return {};
    }
    return WriteDocument(*this, std::move(doc));
  });
}

Result<std::string> Store::LoadAPIKey() const {
  auto data = fsutil::ReadFile(APIKeyPath());
  if (!data.ok()) return data.error();
  std::string key(strutil::TrimSpace(data.value()));
  // A file of nothing but white space is reported as missing, so callers have one case for "no
  // key".
  if (key.empty()) return NotExist(APIKeyPath());
  return key;
}

Error Store::SaveAPIKey(std::string_view key) const {
  ZV_TRY_STATUS(EnsurePrivateDir(Dir()));
  // The key is stored trimmed with one newline: " k " is written as "k\n" and read back as "k". An
  // empty key leaves a file that LoadAPIKey reports as missing.
  return fsutil::WriteFileAtomicDurable(APIKeyPath(), std::string(strutil::TrimSpace(key)) + "\n",
                                        0600);
}

// Succeeds when no key is saved, so it can be called without checking first.
Error Store::ClearAPIKey() const {
  if (::unlink(APIKeyPath().c_str()) != 0 && errno != ENOENT) {
    return fsutil::NewPathError("remove", APIKeyPath(), fsutil::Errno(errno));
  }
  return {};
}

Result<Store> DefaultStore() {
  ZV_ASSIGN_OR_RETURN(std::string home, userenv::Home());
  return Store{pathx::Join({home, "auth", "session.json"}), Slot::kCLI, false};
}

// Uses the same file as DefaultStore and differs in the slot, so both share one lock and one
// document.
Result<Store> DefaultAppStore() {
  ZV_ASSIGN_OR_RETURN(std::string home, userenv::Home());
  return Store{pathx::Join({home, "auth", "session.json"}), Slot::kApp, false};
}

}  // namespace zv::auth
