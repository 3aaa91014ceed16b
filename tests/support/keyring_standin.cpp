/*
 * Starts a session bus and, unless the mode is kNone, a supervised gnome-keyring-daemon, by way of
 * a shell script written into a temporary folder. The script leaves the bus address and process
 * ids in files there, and the constructor reads them back into the members. When a tool is absent
 * or the script fails, missing_ says so and both pids stay 0, which turns the destructor's
 * stopping steps off. The destructor ends the supervisor's process group first and the bus after
 * it.
 */
#include "support/keyring_standin.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace zv::testing {

StandIn::StandIn(Keyring mode) {
  for (const char* tool : {"dbus-daemon", "gnome-keyring-daemon", "gdbus"})
    if (std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) != 0) {
      missing_ = tool;
      return;
    }
  WriteFile(dir_.Join("start.sh"), R"SH(set -e
d="$1"
export HOME="$d" XDG_DATA_HOME="$d/data" XDG_CONFIG_HOME="$d/config" XDG_CACHE_HOME="$d/cache" XDG_RUNTIME_DIR="$d/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
dbus-daemon --session --fork --nopidfile --print-address=3 --print-pid=4 3>"$d/addr" 4>"$d/pid" 2>/dev/null
export DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$d/addr")"
[ "$2" = none ] && exit 0
# Like a session's service manager, the supervisor starts the daemon again
# whenever it ends: gnome-keyring aborts now and then when callers come and
# go quickly on a busy machine. The login keyring on disk is unlocked again
# with the same password.
setsid sh -c '
  while [ ! -e "$0/stop" ]; do
    printf "stand-in password" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
    echo $! >"$0/keyring-pid"
    wait $!
    sleep 0.05
  done' "$d" </dev/null >/dev/null 2>&1 &
echo $! >"$d/supervisor-pid"
if ! gdbus wait --session --timeout 60 org.freedesktop.secrets; then
  : >"$d/stop"
  kill -TERM -- "-$(cat "$d/supervisor-pid")" "$(cat "$d/pid")" 2>/dev/null
  exit 1
fi
if [ "$2" = locked ]; then
  gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
    --method org.freedesktop.Secret.Service.Lock "['/org/freedesktop/secrets/aliases/default']" >/dev/null
fi
)SH");
  const char* how = mode == Keyring::kLocked ? "locked"
                    : mode == Keyring::kNone ? "none"
                                             : "unlocked";
  // The bus forks away and the supervisor runs in the background, so this returns when the script
  // ends while both live on.
  int rc = std::system(("sh " + dir_.Join("start.sh") + " " + dir_.path() + " " + how).c_str());
  if (rc != 0) {
    missing_ = "a working gnome-keyring stand-in";
    return;
  }
  address_ = Line(dir_.Join("addr"));
  bus_pid_ = std::atoi(Line(dir_.Join("pid")).c_str());
  // With kNone the script exits before it starts a supervisor, so there is no pid file to read.
  if (mode != Keyring::kNone)
    supervisor_pid_ = std::atoi(Line(dir_.Join("supervisor-pid")).c_str());
}

namespace {

// Whether pid names a process that has not ended (a zombie has).
bool Alive(int pid) {
  // The command name stands in parentheses and may itself hold spaces or ')', so the last ')' is
  // the one to count from: in "42 (a) b) S 1" the state is two characters after it. Text without a
  // ')' counts as ended.
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace

StandIn::~StandIn() {
  if (supervisor_pid_ > 0) {
    // The file comes before the signal: a supervisor that reaches its loop test again then stops
    // instead of starting another daemon.
    WriteFile(dir_.Join("stop"), "");
    const int keyring = KeyringPid();
    // The supervisor leads its own process group, the daemon in it.
    kill(-supervisor_pid_, SIGTERM);
    // The daemon writes below the folder while it shuts down; removing it
    // before it is gone would leave what it writes then behind.
    for (int pid : {keyring, supervisor_pid_})
      for (int i = 0; pid > 0 && i < 500 && Alive(pid); ++i) ::usleep(10 * 1000);
  }
  if (bus_pid_ > 0) {
    // The bus is outside the supervisor's group, so it needs its own signal. The wait is at most
    // 500 times 10 ms, 5 seconds.
    kill(bus_pid_, SIGTERM);
    for (int i = 0; i < 500 && Alive(bus_pid_); ++i) ::usleep(10 * 1000);
  }
}

int StandIn::KeyringPid() const {
  return supervisor_pid_ > 0 ? std::atoi(Line(dir_.Join("keyring-pid")).c_str()) : 0;
}

std::string StandIn::Line(const std::string& path) {
  std::string s = ReadFile(path);
  // Without a newline find gives npos and the whole text is returned.
  return s.substr(0, s.find('\n'));
}

}  // namespace zv::testing
