// The operational store for bench/operationalstore.sh.
//
//   zv_operationalstore_bench gen HOME MIB   creates the store under HOME and fills it with
//                                            secrets audit rows until the file holds MIB MiB
//   zv_operationalstore_bench open HOME      opens it for reading (the checks of every read
//                                            open, quick check included) and closes it
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/ctx/context.h"
#include "state/operationalstore/store.h"

namespace os = zv::operationalstore;

namespace {

int Fail(const std::string& what) {
  std::fprintf(stderr, "operationalstore bench: %s\n", what.c_str());
  return 1;
}

long long FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

int Gen(const std::string& home, long long mib) {
  auto ctx = zv::ctx::Context::Background();
  auto db = os::StorePath(home);
  if (!db.ok()) return Fail(db.error().Message());
  long long next = 0;
  while (FileSize(*db) < mib * 1024 * 1024) {
    os::OpenResult r = os::Open(ctx, home, std::chrono::seconds(5));
    if (r.health != os::Health::kReady)
      return Fail(std::string(os::HealthText(r.health)) + ": " + r.err.Message());
    zv::Error e = r.service->Mutate(ctx, [&](const zv::ctx::Context&, os::DBTX& tx) -> zv::Error {
      auto done = tx.Exec(
          "WITH RECURSIVE n(i) AS (SELECT ? UNION ALL SELECT i + 1 FROM n WHERE i < ? + 19999) "
          "INSERT INTO secrets_audit (id, created_at_ms, ref, project, agent_fingerprint, purpose, "
          "decision, source, context) SELECT printf('%036d', i), i, 'ref/' || (i % 97), 'app', "
          "hex(randomblob(16)), 'release', 'allow', 'cli', hex(randomblob(400)) FROM n",
          {next, next});
      return done.error();
    });
    if (e) return Fail(e.Message());
    next += 20000;
    if (zv::Error c = r.service->Close(ctx)) return Fail(c.Message());
  }
  std::printf("%s\n", db->c_str());
  return 0;
}

int OpenForReading(const std::string& home) {
  auto ctx = zv::ctx::Context::Background();
  os::OpenResult r = os::OpenRead(ctx, home, std::chrono::seconds(5));
  if (r.health != os::Health::kReady)
    return Fail(std::string(os::HealthText(r.health)) + ": " + r.err.Message());
  if (zv::Error e = r.service->Close(ctx)) return Fail(e.Message());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "gen" && argc == 4) return Gen(argv[2], std::atoll(argv[3]));
  if (cmd == "open" && argc == 3) return OpenForReading(argv[2]);
  std::fprintf(stderr, "usage: zv_operationalstore_bench gen HOME MIB | open HOME\n");
  return 2;
}
