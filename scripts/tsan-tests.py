#!/usr/bin/env python3
"""Prints the tests that run under ThreadSanitizer, derived from the files
that start threads, and fails when such a file has no test there.

A file under src/ starts threads when its code (comments and strings left
out) names std::thread or std::jthread (not only a static member such as
std::thread::hardware_concurrency or std::thread::id), or calls std::async,
pthread_create or the worker pool of base/parallel (parallel::ForEach,
parallel::Background). A header that holds a thread member counts too: the
thread it holds is started by the package's code.

COVER below says which tests drive each such file's threads. A key is one
file (src/area/package/file.cpp), never a folder: a folder's tests drive the
threads of the files that were there when it was keyed, so a new file beside
them would pass with no test of its own. Each test is
"executable:gtest pattern" (tests/<area>/ builds zv_<area>_tests).
The check fails when
  - a thread-starting file has no key,
  - a key names a folder,
  - a key holds no thread-starting file (the code changed; drop or move it),
  - a pattern matches no test in its executable's test files.
A new file that starts threads therefore needs a line here naming a test
that makes it start them.

Output, one line per executable: "zv_<area>_tests PATTERN:PATTERN:...",
the form scripts/test.sh builds and runs.

Usage: tsan-tests.py [--root DIR] [--files]   (DIR holds src/ and tests/;
--files lists each thread-starting file with its key instead)
"""
import argparse
import fnmatch
import os
import re
import sys

COVER = {
    # The pause task of `host gate` beside the child it pauses.
    "src/state/hoststatus/gate.cpp": ["zv_state_tests:GateRun.*"],
    # The worker pool itself.
    "src/base/parallel/parallel.cpp": ["zv_base_tests:Parallel*"],
    # Copies of a backup on the pool, the write-out thread of the staging,
    # a bundle's stretches side by side, and a removal's unlinks.
    "src/state/backups/capture.cpp": ["zv_state_tests:BackupsSnapshotDir.*"],
    "src/state/backups/commit.cpp": ["zv_state_tests:BackupsSnapshotDir.*:BackupsBundle.*"],
    "src/state/backups/bundle.cpp": ["zv_state_tests:BackupsBundle.*"],
    "src/state/backups/util.cpp": ["zv_state_tests:BackupsRemoveAll.*"],
    # Transcripts walked, read and parsed on the pool.
    "src/insight/analyticsindex/ingest.cpp": ["zv_insight_tests:Ingesting.*"],
    "src/insight/analyticsindex/readers.cpp": ["zv_insight_tests:Readers.*"],
    "src/insight/analyticsindex/sources.cpp": ["zv_insight_tests:Sources.*:Ingesting.*"],
    # A tools/call runs on a thread of its own, so a cancel can reach it.
    "src/platform/mcpstdio/mcpstdio.cpp": ["zv_platform_tests:MCPStdio.*"],
    # The execute gate's watcher that joins a run to the connection, and
    # the skill tools' overlapping calls (confirm store, gate).
    "src/kits/skillmcp/server.cpp": ["zv_kits_tests:SkillMCPExecute.*:SkillMCPConfirm.*"],
    # The egress proxy's handler threads, each with its own Asio loop, and
    # Close reaching them from the caller's thread.
    "src/platform/egress/proxy.cpp": ["zv_platform_tests:EgressProxy.*"],
    # The local servers' connection threads, each serving one client, and
    # the shutdown watcher ending them from the serving thread's side.
    "src/state/dashboardserver/http.cpp": ["zv_state_tests:DashboardServer.*:DashboardRoutes.*"],
    "src/state/dashboardserver/server.cpp": ["zv_state_tests:DashboardServer.*"],
    # config start and api start run their server on a thread of its own
    # and wait for its bind.
    "src/state/dashboardserver/server.h": ["zv_blackbox_tests:ZvDashboard.*:ZvAPI.*"],
    "src/state/apiserver/apiserver.cpp": ["zv_state_tests:APIServer.*:APIProxy.*"],
    # The pumps, waiter and watcher of a supervised agent program, and the
    # line stream the Claude Code and Codex runners read an agent's output by.
    "src/platform/procx/supervise.cpp": ["zv_platform_tests:Supervise*"],
    "src/platform/procx/supervise.h": ["zv_platform_tests:Supervise*"],
    "src/platform/procx/linestream.cpp": ["zv_adapters_tests:AgentAdapterTest.*:CodexAgentAdapter.*"],
    "src/platform/procx/linestream.h": ["zv_adapters_tests:AgentAdapterTest.*:CodexAgentAdapter.*"],
    # The staged hand-off's reaper of a released helper.
    "src/state/binaryupdate/handoff_os_posix.cpp": ["zv_state_tests:HandoffLaunch.*"],
    # A large generation's facts normalised in runs on the pool.
    "src/insight/analyticsstore/database.cpp": ["zv_insight_tests:AnalyticsDatabase.*"],
    "src/insight/analyticsstore/facts.cpp": ["zv_insight_tests:AnalyticsFacts.*:Enabled.AWriter*"],
    # A followed session, and the session listing's folders read and its
    # files parsed on the pool.
    "src/insight/sessions/tail.cpp": ["zv_insight_tests:Tail.*"],
    "src/insight/sessions/sessions.h": ["zv_insight_tests:Tail.*"],
    "src/insight/sessions/locations.cpp": ["zv_insight_tests:Listing.*"],
    "src/insight/sessions/summary.cpp": ["zv_insight_tests:Listing.*:CountOnce*:ListingKeys.*:Discovery.*"],
    # An effectiveness snapshot decodes its records on the pool.
    "src/state/operationalstore/effectiveness.cpp": ["zv_state_tests:Effectiveness.ASnapshotStopsAtFiftyThousandRows"],
    # The synced policy gate decodes a release's records on the pool.
    "src/secrets/secretsync/policygate.cpp": ["zv_secrets_tests:PolicyGateTest.*"],
    # The issue status tasks of a report list, four at a time.
    "src/secrets/feedback/reports.cpp": ["zv_secrets_tests:IssueStatusTest.*"],
    # The install transaction's registrar and flushing helpers.
    # The doctor runs its checks side by side, and the network check its
    # probes.
    "src/install/doctor/doctor.cpp": ["zv_install_tests:RunAll.*"],
    "src/kits/doctorchecks/network.cpp": ["zv_kits_tests:NetworkCheckTest.*"],
    "src/install/installtxn/registrar.cpp": ["zv_install_tests:Registrar.*"],
    "src/install/installtxn/emittxn.cpp": ["zv_kits_tests:KitInstallApply.*"],
    "src/install/installtxn/emittxn.h": ["zv_kits_tests:KitInstallApply.*"],
    # The container run's waiter of the attached engine client and the
    # output sink both pumps write; the sweep's removals four at a time; the
    # AppContainer run's waiter and limit watcher and the canary's listeners,
    # driven here over stand-ins of the Windows calls.
    "src/install/sandbox/run.cpp": ["zv_install_tests:ContainerRunTest.*:OutputSink.*"],
    "src/install/sandbox/drift.cpp": ["zv_install_tests:Sweep.*"],
    "src/install/sandbox/appcontainer_run.cpp": ["zv_install_tests:AppContainerRun.*"],
    "src/install/sandbox/appcontainer_canaryrun.cpp": ["zv_install_tests:NetListeners.*"],
    # The skill tree's hashing threads.
    "src/install/skilltree/walk_hash.h": ["zv_install_tests:FromDirTest.*"],
    # A registry archive's files written by several writers.
    "src/core/remote_registry/extract.cpp": ["zv_core_tests:ExtractTarGzipTest.LargeArchives*"],
    # A kit archive hashed on a worker while it is read.
    "src/core/kitpackage/archive.cpp": ["zv_core_tests:NeutralArchiveTest.*"],
    # The serving thread of a run's egress proxy, stopped from the run's own.
    "src/core/execbroker/runegress.cpp": ["zv_core_tests:RunEgressTest.*"],
    "src/core/execbroker/runegress.h": ["zv_core_tests:RunEgressTest.*"],
    # The registry client's raced dials and its waiting notices.
    "src/core/vendrasource/dialer.cpp": ["zv_core_tests:GuardedDialerTest.*"],
    "src/core/vendrasource/engine.cpp": ["zv_core_tests:RegistryTest.AStalledBodyIsCutAndRetried"],
    # A fetched artifact's files hashed and checked on the pool.
    "src/core/vendrasource/fetch.cpp": ["zv_core_tests:FetchTest.*"],
    # The account link's redirect server and the browser opener's waiter.
    "src/core/vendrasource/link.cpp": ["zv_core_tests:LinkTest.*:LinkBrowser.*"],
    # The agent runs: the event queue's producers and the coordinator.
    "src/adapters/framework/events.cpp": ["zv_adapters_tests:EventQueue.*:AgentRunnerStandIns.*"],
    "src/adapters/framework/events.h": ["zv_adapters_tests:EventQueue.*:AgentRunnerStandIns.*"],
    "src/adapters/framework/agentrun.cpp": ["zv_adapters_tests:AgentRunnerStandIns.*"],
    # Claude Code's write-behind lanes and the plugin tree's read-ahead.
    "src/adapters/claude_code/writebehind.cpp": ["zv_adapters_tests:WriteBehind*", "zv_kits_tests:KitInstallApply.*"],
    "src/adapters/claude_code/plugintree.cpp": ["zv_adapters_tests:ManySkills.*:EmitHome.ManySkill*"],
    # Skill digests on a thread of their own while the skills are written.
    "src/adapters/codex/skills.cpp": ["zv_adapters_tests:CodexEmitterTest.*"],
    "src/adapters/pi/skills.cpp": ["zv_adapters_tests:PiSkillsTest.*"],
    # Digests and writes of large batches on the pool.
    "src/adapters/omp/policy.cpp": ["zv_adapters_tests:OMPEmitterTest.ClaimsOfAManyFileSkill*"],
    "src/adapters/writefamily/batch.cpp": ["zv_adapters_tests:PrepareContents.*"],
    # A kit transition's trees staged on the pool, and the activation's
    # publishing and its passes over the projected folders.
    "src/kits/personalkitengine/kit_transition.cpp": ["zv_kits_tests:KitTest.ReviewGate*"],
    "src/install/skillstore/activate.cpp": ["zv_install_tests:ActivateTest.ManyFolders*"],
    # The install's progress spinner.
    "src/commands/kitcmd/progress.cpp": ["zv_commands_tests:InstallProgressReporter.*"],
    "src/commands/kitcmd/progress.h": ["zv_commands_tests:InstallProgressReporter.*"],
    # The audit's hashing of a folder.
    "src/kits/kitaudit/fs.cpp": ["zv_kits_tests:ListRegularFiles.*:AuditKit.*"],
    # Each runtime's sign-in probe on a thread of its own.
    "src/kits/setup/detect.cpp": ["zv_kits_tests:SignIn.*"],
    # The init wizard's run beside its screen, and the activity feed's
    # follower: both only in the built zv, driven on a terminal.
    "src/commands/initcmd/wizard.cpp": ["zv_blackbox_tests:Project.Wizard*"],
    "src/commands/activitycmd/activitycmd.cpp": ["zv_blackbox_tests:Analytics.Tail*"],
    # The engine task of an apply beside the thread that drains its progress.
    "src/commands/migratecmd/migrate.cpp": ["zv_blackbox_tests:ZvMigrate.AGenericApply*",
                                            "zv_blackbox_tests:ZvMigrate.ALegacyCodex*"],
    # The bridge's stream tasks, started, stopped, cancelled and re-pointed.
    # The activity stream's feed reader beside the task that drains it.
    "src/gui/api/activity.cpp": ["zv_gui_tests:ActivityAPI.Stream*"],
    # The dashboard's activity stream: the feed's follower beside the handler.
    "src/gui/dashboardroutes/activityroutes.cpp": ["zv_gui_tests:ActivityRoutes.AnAppendedEvent*"],
    "src/gui/api/streams.cpp": ["zv_gui_tests:StreamHub.*"],
    # The analytics upkeep task of the window and its bounded stop.
    "src/gui/api/analyticsrun.cpp": ["zv_gui_tests:AnalyticsUpkeep.*"],
    "src/gui/api/streams.h": ["zv_gui_tests:StreamHub.*"],
    # A migration run's engine task beside the task that emits its progress.
    "src/gui/api/migrate.cpp": ["zv_gui_tests:MigrateFixture.*"],
    # The dashboard's migration run: its engine task beside the handler
    # that writes the stream.
    "src/gui/dashboardroutes/migrateroutes.cpp": ["zv_gui_tests:MigrateRoutes.*"],
    "src/gui/api/migrate.h": ["zv_gui_tests:MigrateFixture.*", "zv_gui_tests:LegacyFixture.*"],
    "src/gui/api/legacymigrate.cpp": ["zv_gui_tests:LegacyFixture.*",
                                      "zv_gui_tests:LegacyMigrateRoutes.*"],
    # The skill previews read by up to eight workers.
    "src/gui/api/localkits.cpp": ["zv_gui_tests:LocalKitLoader.ListSkills*"],
    # The quit that a granted restart runs on its own task.
    "src/gui/api/kitrecovery.cpp": ["zv_gui_tests:KitRecovery.AGrantedRestartQuitsOnItsOwnTask"],
    # The window's call workers and its context watch, run in zv-gui.
    "src/gui/window/window.cpp": ["zv_blackbox_tests:ZvGuiWindow.*"],
    # The D-Bus notifier's signal loop: the window build only, which the
    # sanitized trees leave out; its own tests run on a private bus
    # (zv_window_tests, window.sysnotify).
    "src/gui/window/sysnotify.cpp": ["zv_blackbox_tests:ZvGuiWindow.*"],
    # The release alerts' poll loop beside attention reports and Stop.
    "src/gui/releasealerts/watcher.cpp": ["zv_gui_tests:Watcher.TheLoopPolls*"],
    "src/gui/releasealerts/watcher.h": ["zv_gui_tests:Watcher.TheLoopPolls*"],
    # The relay's call tasks: four slots, one task per relayed call.
    "src/secrets/secretsync/relaydispatch.cpp": ["zv_secrets_tests:RelayDispatch.*"],
    "src/secrets/secretsync/relaydispatch.h": ["zv_secrets_tests:RelayDispatch.*"],
    # The relay session's io thread, watcher, keep-alive and token refresh.
    "src/secrets/secretsync/relayclient.cpp": ["zv_secrets_tests:RelayClient.*"],
    # The kit registry questions of zv versions, four at a time.
    "src/core/versionlookup/lookup.cpp": ["zv_core_tests:VersionsLookup.*"],
    # The relay host's task beside the watch loop of sync now.
    "src/commands/secretscmd/sync_relay.cpp": ["zv_commands_tests:RelayHost.*"],
    # Replaced files let go a few at a time, on a helper while the run goes
    # on; a list of files staged a stretch per thread.
    "src/platform/fsutil/atomic.cpp": ["zv_platform_tests:ReplacedFilesHold.*"],
    "src/platform/fsutil/atomic.h": ["zv_platform_tests:ReplacedFilesHold.*"],
    "src/platform/fsutil/staged.cpp": ["zv_platform_tests:StagedReplaces.*"],
    # A manifest compared with the disk a stretch per thread.
    "src/core/projects/ownership.cpp": ["zv_core_tests:Ownership.*"],
}

STARTS = re.compile(
    r"\bstd::j?thread\b(?!::)|\bstd::async\b|\bpthread_create\b|\bparallel::(?:ForEach|Background)\b")
TEST = re.compile(r"^\s*(TEST|TEST_F|TEST_P)\(\s*(\w+)\s*,\s*(\w+)\s*\)", re.M)
INSTANTIATE = re.compile(r"INSTANTIATE_TEST_SUITE_P\(\s*(\w*)\s*,\s*(\w+)")
COMMENT = re.compile(r"/\*.*?\*/|//[^\n]*", re.S)
STRING = re.compile(r'"(?:\\.|[^"\\\n])*"')


def code(text):
    """The text without comments and string literals."""
    return COMMENT.sub(" ", STRING.sub('""', text))


def starts_threads(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return STARTS.search(code(f.read())) is not None


def thread_files(root):
    out = []
    src = os.path.join(root, "src")
    for dirpath, _, files in os.walk(src):
        for name in files:
            if name.endswith((".h", ".cpp")):
                path = os.path.join(dirpath, name)
                if starts_threads(path):
                    out.append(os.path.relpath(path, root).replace(os.sep, "/"))
    return sorted(out)


def key_of(rel):
    """The key of COVER that names rel, or None."""
    return rel if rel in COVER else None


def test_names(root, exe):
    """Every full gtest name of the executable, from its test files."""
    area = exe[len("zv_"):-len("_tests")]
    names = []
    base = os.path.join(root, "tests", area)
    for dirpath, _, files in os.walk(base):
        for name in files:
            if not name.endswith("_test.cpp"):
                continue
            with open(os.path.join(dirpath, name), encoding="utf-8", errors="replace") as f:
                text = code(f.read())
            prefixes = {}
            for m in INSTANTIATE.finditer(text):
                prefixes.setdefault(m.group(2), []).append(m.group(1))
            for kind, suite, test in TEST.findall(text):
                if kind == "TEST_P":
                    for p in prefixes.get(suite, []):
                        names.append(f"{p}/{suite}.{test}/0" if p else f"{suite}.{test}/0")
                else:
                    names.append(f"{suite}.{test}")
    return names


def check(root):
    """(problems, runs): runs maps executable -> its patterns, in order."""
    problems = []
    files = thread_files(root)
    keys_used = set()
    for rel in files:
        key = key_of(rel)
        if key is None:
            problems.append(
                f"{rel} starts threads but no test runs it under ThreadSanitizer: add a line "
                f"to COVER in scripts/tsan-tests.py naming a test that starts them")
        else:
            keys_used.add(key)
    for key in COVER:
        if key.endswith("/"):
            problems.append(
                f"scripts/tsan-tests.py: COVER names the folder {key}: key each thread-starting "
                f"file in it on its own, with the tests that start its threads")
        elif key not in keys_used:
            problems.append(
                f"scripts/tsan-tests.py: COVER names {key}, which starts no threads any more")
    runs = {}
    names = {}
    for key, tests in COVER.items():
        for entry in tests:
            exe, _, filt = entry.partition(":")
            if exe not in names:
                names[exe] = test_names(root, exe)
            for pattern in filt.split(":"):
                if not any(fnmatch.fnmatchcase(n, pattern) for n in names[exe]):
                    problems.append(
                        f"scripts/tsan-tests.py: {pattern} matches no test of {exe} (for {key})")
                patterns = runs.setdefault(exe, [])
                if pattern not in patterns:
                    patterns.append(pattern)
    return problems, runs, files


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    ap.add_argument("--files", action="store_true")
    args = ap.parse_args()
    problems, runs, files = check(args.root)
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        return 1
    if args.files:
        for rel in files:
            print(f"{rel} {key_of(rel)}")
        return 0
    for exe in sorted(runs):
        print(f"{exe} {':'.join(runs[exe])}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
