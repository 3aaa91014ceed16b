// One open sync home: its configuration, secrets store, this device's keys,
// sync.db and the transport to the vault service. Every sync operation runs
// on an engine opened per action and closed when done.
//
// The engine owns sync.db; the secrets store and the keystore belong to the
// caller and outlive it. An engine is used by one caller at a time. What
// stands so far is what membership and enrolment build on: the package's
// fixed errors, config.json (read strictly, written whole, never repaired),
// the store-target check, opening an engine (keys checked before anything
// reaches the network), the vault transport (an interface, so tests drive a
// stand-in) and the enrolment codes.
//
// Design: docs/design/secret-sync.md
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "secrets/keystore/keystore.h"
#include "secrets/secretsync/config.h"
#include "secrets/secretsync/cycle.h"
#include "secrets/secretsync/transport.h"
#include "secrets/syncstate/store.h"

namespace zv::secrets {
class Store;
}  // namespace zv::secrets

namespace zv::secretsync {

struct NameLookupHit;
struct detection;

using Clock = std::chrono::system_clock;
using ClockFunc = std::function<Clock::time_point()>;
// Called with a fault point's name; an error stops the operation there.
using CrashHook = std::function<Error(std::string_view point)>;

// An integrity alarm: the vault showed this device something that
// contradicts what it already verified. Its text is
// "secretsync: integrity alarm, sync halted: <code>".
struct AlarmError {
  std::string Code;
};
Error alarm(std::string code);
const AlarmError* AsAlarmError(const Error& err);

struct OpenOptions {
  std::string Dir;                           // <home>/secrets/sync; absolute
  secrets::Store* Store = nullptr;           // the home's open secrets store; required
  StoreTarget Target;                        // the identity of that store
  std::shared_ptr<keystore::Keystore> Keys;  // required
  TransportFactory NewTransport;             // required
  ClockFunc Now;                             // empty: the system clock
  CrashHook CrashAt;                         // empty in normal use

  // Store, keystore and transport factory are all given.
  Status Validate() const;
};

// The engine-opening share of an enrolment's options (enable, join,
// recover): each carries these fields under the same names.
template <class EnrolOptions>
OpenOptions OpenOptionsOf(const EnrolOptions& in) {
  OpenOptions o;
  o.Dir = in.Dir;
  o.Store = in.Store;
  o.Target = in.Target;
  o.Keys = in.Keys;
  o.NewTransport = in.NewTransport;
  o.Now = in.Now;
  o.CrashAt = in.CrashAt;
  return o;
}

class Engine {
 public:
  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // One sync cycle under the cycle lock. The report holds what the steps
  // filled, also when the cycle failed; it is empty when the cycle never
  // started (a stored alarm, the lock, or sync no longer enabled).
  Error SyncOnce(const ctx::Context& ctx, const SyncOptions& opts, Report& report);

  // Closes sync.db and forgets it; a closed engine gives no error.
  Error Close();
  // The engine clock in Unix milliseconds.
  int64_t NowMs() const;
  // Calls the fault hook with the point's name when one is set.
  Error Crash(std::string_view point) const;
  // A read of the vault (scope "vault:read", no body, no key) and its
  // answer as one JSON value.
  Result<json::Value> GetJson(const ctx::Context& ctx, std::string_view path);

  std::string dir;
  Config cfg;
  secrets::Store* store = nullptr;
  std::shared_ptr<keystore::Keystore> keys;
  std::unique_ptr<syncstate::Store> state;
  std::shared_ptr<Transport> tr;
  keystore::DeviceSecrets dev;
  std::string signPub;
  ClockFunc now;
  // Log position of each write the vault accepted from this device during
  // the engine's life, to the digest of the record written.
  std::map<int64_t, std::string> heldApplied;
  // Digests of this device's records the vault answered as already logged.
  std::set<std::string> heldReplayed;
  CrashHook crashAt;
  struct RelayLive {
    std::mutex mu;
    std::set<int64_t> calls;
  } relayLive;
  bool apiKeySession = false;
  // The MACs of the last cycle's closing detection, which the next cycle's
  // opening one takes where the key and the inputs are the same.
  std::shared_ptr<const detection> lastMACs;
  // What each synced item's head record opened to, by item id: a record is
  // named by its digest, so the same digest opens to the same name and the
  // name index of a relay check or a drain opens only heads that moved.
  // Relay calls check on their own threads, hence the lock.
  struct OpenedHead {
    std::string digest;
    bool deleted = false;
    std::string nfcName;
    std::string kind;
    std::string sensitivity;
  };
  struct OpenedHeads {
    std::mutex mu;
    std::map<std::string, OpenedHead> byItem;
  } openedHeads;

  // Settles every open conflict of one item in a sync cycle, keeping
  // "local", "remote" or "branch:<conflict id>": by the secret's name, or
  // by item id (also for an item deleted here).
  Error Settle(const ctx::Context& ctx, const std::string& ref, const std::string& keep,
               const SyncOptions& opts, Report& report);
  Error SettleItem(const ctx::Context& ctx, const std::string& item_id, const std::string& keep,
                   const SyncOptions& opts, Report& report);
  // The vault items that hold a secret's name, each fetched and verified;
  // takes no lock and writes nothing.
  Result<std::vector<NameLookupHit>> LookupName(const ctx::Context& ctx, std::string_view name);
};

// Opens the engine of an enabled home: config.json must exist and be
// enabled, the options complete, the store the one sync was enabled with,
// and no join or recovery of this home unfinished.
Result<std::unique_ptr<Engine>> Open(const ctx::Context& ctx, const OpenOptions& opts);

// Builds an engine over a configuration the caller already holds (also a
// half-set-up one): loads and checks the device keys, builds the transport
// and opens sync.db.
// Formerly openEngine.
Result<std::unique_ptr<Engine>> OpenEngine(const ctx::Context& ctx, const OpenOptions& opts,
                                           const Config& cfg);

// The stored integrity alarm as an AlarmError, a read error, or none.
Error StoredAlarm(const ctx::Context& ctx, syncstate::Store& state);

// Whether a join or recovery of this home is still pending at now_ms; a
// record that does not decode, or names a malformed device id, is
// ErrCorruptState.
Result<bool> PendingEnrollIn(const ctx::Context& ctx, syncstate::Store& state, int64_t now_ms);

// Refuses with ErrUnfinishedEnrollment while a join or recovery is pending
// and no alarm is stored; a stored integrity alarm lets the open through
// (it stops the cycles instead).
Error RefuseUnfinishedEnrollment(const ctx::Context& ctx, Engine& e);

}  // namespace zv::secretsync
