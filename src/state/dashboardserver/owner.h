// Whether a recorded process id still names one of this program's servers,
// so that a stop command never signals a process that merely reused the id
// of a server that has gone: its executable must be this executable and
// its command line must hold the start command's words. Status and start
// ask the same of a state record, with the process's start time and the
// port it listens on besides.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "platform/lockhome/lockhome.h"
#include "state/dashboardserver/statefile.h"

namespace zv::dashboardserver {

// The process runs this executable and its words hold group (e.g. "config")
// followed later by one of starts (any word counts when starts is empty).
bool IsOwnServerProcess(int64_t pid, const std::string& group, const std::vector<std::string>& starts,
                        const std::vector<std::string>& not_after = {});

// The words of a process's command line (empty when unreadable).
std::vector<std::string> ProcessWords(int64_t pid);

// Which start command's server a record names: its group word ("config",
// "api"), and the words after it that mark another subcommand.
struct ServerKind {
  std::string Group;
  std::vector<std::string> NotAfter;
  std::string LockName;  // <home>/locks/<LockName>
};
inline const ServerKind kDashboardKind{"config", {"status", "stop", "prefs"}, "dashboard-server.lock"};
inline const ServerKind kAPIKind{"api", {"status", "stop"}, "api-server.lock"};

// The lock a start command holds for as long as its server runs, so that
// two starts on one home cannot both go ahead however close together they
// come: "<prefix>: <what> is already starting or running for this home"
// when another holds it. A file system without locks gives an empty lock.
Result<lockhome::Lock> HoldServerLock(const std::string& home, const ServerKind& kind, std::string_view prefix,
                                      std::string_view what);

// Whether a state record still describes a running server: its process
// runs, started no later than the record says the server did (an id the
// system handed on since started later), runs this executable as that
// kind's start command, and listens on the recorded port. Empty when it
// does; otherwise why the record is stale, for the user to read.
std::string StaleReason(const DaemonState& state, const ServerKind& kind);

// The process of this user that listens on TCP port, or 0 when none can
// be seen.
int64_t ListeningProcess(int64_t port);

// How the status commands name a stale record: the JSON member "stale"
// ({"pid", "bind_addr", "reason"}) and the text lines under "not running".
json::Value StaleRecord(const DaemonState& state, const std::string& reason);
std::string StaleNote(const DaemonState& state, const std::string& reason, std::string_view group);

// A start command's refusal when the home's record names a live server of
// its kind: "<prefix>: <what> already runs for this home at http://<addr>
// (pid N); stop it with `zv <group> stop`". No error when nothing was
// recorded or the record is stale.
Error RefuseSecondStart(const Result<DaemonState>& recorded, const ServerKind& kind,
                        std::string_view prefix, std::string_view what);

// A failed listen on port, told more plainly when the port is taken: which
// process holds it, and whether that is this home's own server (recorded)
// or another zv server of this kind. Other errors come back unchanged.
Error ExplainTakenPort(Error listen_error, int64_t port, const Result<DaemonState>& recorded,
                       const ServerKind& kind, std::string_view what);

}  // namespace zv::dashboardserver
