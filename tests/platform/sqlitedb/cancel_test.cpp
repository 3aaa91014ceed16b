/*
 * Checks that a CancelScope ties the statements running on a connection to a context. The scope
 * interrupts the connection when the context ends, and Explain then joins the interruption with
 * the context's own error. Scopes nest on one connection, and each hands the watch back when it is
 * destroyed. The tests rely on a query that ends only by interruption, so a lost watch shows up as
 * a hang.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "base/ctx/context.h"
#include "platform/sqlitedb/sqlitedb.h"
#include "support/testenv.h"

namespace zv::sqlitedb {
namespace {

using namespace std::chrono_literals;

// A statement that never ends by itself: only an interrupt stops it.
constexpr const char* kEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

// The database file lives inside `dir`, so callers declare the TempDir before the DB and the DB is
// destroyed first.
DB OpenScratch(const zv::testing::TempDir& dir) {
  auto db = DB::Open(dir.path() + "/scratch.db", {.create = true});
  EXPECT_TRUE(db.ok()) << db.error().Message();
  return std::move(db).value();
}

TEST(CancelScope, ARunningStatementStopsWhenItsContextEnds) {
  zv::testing::TempDir dir;
  DB db = OpenScratch(dir);
  struct Case {
    const char* name;
    std::function<Error(DB&)> run;
  };
  const std::vector<Case> cases = {
      {"a stepped query", [](DB& d) { return d.QueryInt(kEndless).error(); }},
      {"a statement run to its end", [](DB& d) { return d.Exec(kEndless, {}); }},
      {"a script", [](DB& d) { return d.Exec(std::string(kEndless) + ";"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own deadline and scope, both gone before the next case starts on the same
    // connection.
    auto timed = ctx::WithTimeout(ctx::Context::Background(), 50ms);
    CancelScope scope(db, timed.ctx);
    Error e = scope.Explain(c.run(db));
    ASSERT_TRUE(e);
    EXPECT_TRUE(errors::Is(e, ErrInterrupted())) << e.Message();
    // The explained error has to match both the interruption and the reason the context ended.
    EXPECT_TRUE(errors::Is(e, timed.ctx.Err())) << e.Message();
  }
  // Once the scope is gone the connection runs statements to their end again.
  EXPECT_EQ(*db.QueryInt("SELECT 41 + 1"), 42);
}

TEST(CancelScope, InnerScopesHandTheWatchBackToTheOuterOne) {
  zv::testing::TempDir dir;
  DB db = OpenScratch(dir);
  auto outer = ctx::WithCancel(ctx::Context::Background());
  CancelScope watching(db, outer.ctx);
  {
    // The background context never ends, so the inner scope cannot stop anything itself. Its
    // destruction must put the outer watch back.
    CancelScope inner(db, ctx::Context::Background());
    EXPECT_EQ(*db.QueryInt("SELECT 7"), 7);
  }
  // The cancel comes before the endless query starts, so the scope must also stop statements begun
  // after its context has ended.
  outer.cancel();
  Error e = watching.Explain(db.QueryInt(kEndless).error());
  EXPECT_TRUE(errors::Is(e, ErrInterrupted())) << e.Message();
  // Other failures pass through unchanged.
  Error syntax = watching.Explain(db.Exec("SELEC 1"));
  // The outer context is already cancelled here, yet a syntax error must not be reported as an
  // interruption.
  ASSERT_TRUE(syntax);
  EXPECT_FALSE(errors::Is(syntax, ErrInterrupted()));
}

}  // namespace
}  // namespace zv::sqlitedb
