// Shared helpers of the operational store tests: a private home, raw looks
// at the database, and stores in the shapes the health checks refuse.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/ctx/context.h"
#include "platform/digest/sha256.h"
#include "state/operationalstore/internal.h"
#include "platform/sqlitedb/sqlitedb.h"
#include "support/testenv.h"

namespace zv::operationalstore::testing {

inline ctx::Context Bg() { return ctx::Context::Background(); }
inline constexpr auto kShort = std::chrono::milliseconds(150);

class StoreHome {
 public:
  const std::string& path() const { return home_.home(); }
  std::string z() const { return home_.zolvane_home(); }
  std::string root() const { return z() + "/operational"; }
  std::string db() const { return root() + "/operational.db"; }
  std::string lock() const { return root() + "/operational.lock"; }

  // A ready store, created by a writer and closed again.
  void Create() const {
    OpenResult r = Open(Bg(), z(), kShort);
    ASSERT_EQ(r.health, Health::kReady) << r.err.Message();
    ASSERT_FALSE(r.service->Close(Bg()));
  }

 private:
  zv::testing::ScopedHome home_;
};

// A raw read-write connection that ignores the store's rules.
inline sqlitedb::DB Raw(const std::string& path) {
  auto db = sqlitedb::DB::Open(path, {.create = true, .no_follow = false});
  EXPECT_TRUE(db.ok()) << db.error().Message();
  return std::move(db).value();
}

inline void RawExec(const std::string& path, const std::string& sql) {
  sqlitedb::DB db = Raw(path);
  Error e = db.Exec(sql);
  ASSERT_FALSE(e) << sql << ": " << e.Message();
}

inline int64_t RawInt(const std::string& path, const std::string& sql) {
  sqlitedb::DB db = Raw(path);
  auto v = db.QueryInt(sql);
  EXPECT_TRUE(v.ok()) << sql << ": " << v.error().Message();
  return v.ok() ? *v : -1;
}

inline std::string RawText(const std::string& path, const std::string& sql) {
  sqlitedb::DB db = Raw(path);
  auto v = db.QueryText(sql);
  EXPECT_TRUE(v.ok()) << sql << ": " << v.error().Message();
  return v.ok() ? *v : std::string();
}

inline std::string HashOf(const std::string& path) {
  auto h = digest::Sha256File(path);
  return h.ok() ? *h : "unreadable: " + h.error().Message();
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The lock file a writer of any build leaves beside the database.
inline void MakeLock(const StoreHome& h) {
  zv::testing::WriteFile(h.lock(), "");
  ::chmod(h.lock().c_str(), 0600);
}

// A store as an older build left it: migrations 1 to `version` applied and
// recorded, user version `version`, in a private folder.
inline void MakeStoreAtVersion(const StoreHome& h, int64_t version) {
  ASSERT_EQ(::mkdir(h.z().c_str(), 0700) == 0 || errno == EEXIST, true);
  ASSERT_EQ(::mkdir(h.root().c_str(), 0700), 0);
  sqlitedb::DB db = Raw(h.db());
  ASSERT_FALSE(db.Exec("PRAGMA auto_vacuum = INCREMENTAL"));
  ASSERT_FALSE(db.Exec("PRAGMA application_id = 1515605809"));
  for (const Migration& m : Migrations()) {
    if (m.Version > version) break;
    ASSERT_FALSE(db.Exec(m.SQL));
    ASSERT_FALSE(db.Exec("INSERT INTO schema_migrations VALUES (?, ?, ?)",
                         {m.Version, std::string(m.Checksum), int64_t{1000}}));
  }
  ASSERT_FALSE(db.Exec("PRAGMA user_version = " + std::to_string(version)));
  ASSERT_TRUE(db.QueryText("PRAGMA journal_mode = WAL").ok());
  ASSERT_FALSE(db.Close());
  ::chmod(h.db().c_str(), 0600);
  MakeLock(h);
}

}  // namespace zv::operationalstore::testing
