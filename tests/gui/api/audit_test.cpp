/*
 * Drives the audit query API against a ledger in a throwaway home and checks paging, row documents
 * and refusals. Rows go in through the audit sink, and replies come back through the bound method
 * table as JSON, so a test covers filter parsing, the ledger read and document building together.
 * The sink and the API share nothing but the home path, so rows have to be recorded before the
 * query that expects them. The last test also calls the filter builder directly, to see the page
 * size and the millisecond bounds that a reply doesn't show.
 */
#include "gui/api/audit.h"

#include <gtest/gtest.h>

#include <set>

#include "base/ctx/context.h"
#include "gui/api/vaultdocs.h"
#include "secrets/secrets/audit.h"
#include "support/testenv.h"

namespace zv::api {
namespace {

using namespace std::chrono_literals;
ctx::Context Bg() { return ctx::Context::Background(); }

// A prefix and 64 hex digits; the short form expected below is the first 12 digits after the
// colon.
constexpr const char* kFP = "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Gives an empty string on success, so a query that unexpectedly succeeds shows up as a mismatch
// against the expected message.
std::string ErrOf(const Result<json::Value>& r) { return r.ok() ? "" : r.error().Message(); }

// Methods take a JSON array of arguments, so the query object is wrapped as its single element.
// The at() lookup throws if the method is not bound under this name.
Result<json::Value> CallQuery(const BoundObject& api, json::Object q) {
  return api.Methods.at("QuerySecretAudit")({json::Value(std::move(q))});
}

TEST(AuditAPI, PagesOfRowsSharingOneMillisecondMissAndRepeatNothing) {
  testing::ScopedHome home;
  auto sink = secrets::HomeAuditSink::New(home.zolvane_home()).value();
  // 1,001 rows in one millisecond that ends at 999 ms past a second: the
  // cursor must order by id inside it, and "at" drops the milliseconds.
  secrets::Time at = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - 1h) + 999ms;
  std::vector<secrets::AuditRecord> rows;
  // Only row 0 carries a fingerprint; the other 1,000 rows leave it empty. The REF names differ,
  // but the paging checks rely on the ids in the replies.
  for (int i = 0; i < 1001; ++i) {
    rows.push_back(secrets::AuditRecord{at, "REF" + std::to_string(i), "default", i == 0 ? kFP : "", "agent",
                                        "", "allow", "desktop"});
  }
  auto [n, err] = sink.RecordAll(Bg(), rows);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(n, 1001);

  auto api = NewAuditAPI(home.zolvane_home());
  std::set<std::string> seen;
  // Starts empty and is sent that way on the first request, so an empty cursor has to mean the
  // first page rather than a malformed one.
  std::string cursor;
  std::vector<size_t> sizes;
  // Three pages are expected. The bound of five stops the loop if a cursor never advances, and the
  // size check below then fails.
  for (int page = 0; page < 5; ++page) {
    auto r = CallQuery(*api, json::Object{{"limit", 500}, {"cursor", cursor}});
    ASSERT_TRUE(r.ok()) << ErrOf(r);
    const json::Array& entries = r->Get("entries")->as_array();
    sizes.push_back(entries.size());
    EXPECT_EQ(r->Get("limit")->number_text(), "500");
    // The insert reports false for an id already returned by an earlier page or row. With the
    // final count of 1,001 this rules out both repeats and gaps.
    for (const json::Value& e : entries) EXPECT_TRUE(seen.insert(e.GetString("id")).second) << e.GetString("id");
    if (!r->Get("hasMore")->as_bool()) {
      EXPECT_EQ(r->GetString("nextCursor"), "");
      break;
    }
    cursor = r->GetString("nextCursor");
    // The part before the colon is the row time in milliseconds. It is the same for both cursors
    // here, so progress can only come from the part after the colon.
    EXPECT_EQ(cursor.substr(0, cursor.find(':')), std::to_string(secrets::UnixMillis(at)));
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{500, 500, 1}));
  EXPECT_EQ(seen.size(), 1001u);

  // Exactly a page's worth left: no more, and no cursor.
  auto p1 = CallQuery(*api, json::Object{{"limit", 500}}).value();
  // Pages of 500 and 1 leave 1001 - 501 = 500 rows, exactly the largest page. A full page alone
  // must therefore not be taken as a sign that more rows follow.
  auto p2 = CallQuery(*api, json::Object{{"limit", 1}, {"cursor", p1.GetString("nextCursor")}}).value();
  auto rest = CallQuery(*api, json::Object{{"limit", 1000}, {"cursor", p2.GetString("nextCursor")}});
  ASSERT_TRUE(rest.ok()) << ErrOf(rest);
  EXPECT_EQ(rest->Get("limit")->number_text(), "500");  // cut to the largest page
  EXPECT_EQ(rest->Get("entries")->as_array().size(), 500u);
  EXPECT_FALSE(rest->Get("hasMore")->as_bool());
  EXPECT_EQ(rest->GetString("nextCursor"), "");
}

TEST(AuditAPI, EntryDocumentsCarryEveryMember) {
  testing::ScopedHome home;
  auto sink = secrets::HomeAuditSink::New(home.zolvane_home()).value();
  secrets::Time at = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - 2h) + 999ms;
  // The fields are positional: time, ref, project, fingerprint, agent label, purpose, decision,
  // source, session id, error code, context. The next record stops after the source and leaves the
  // last three at their defaults.
  ASSERT_FALSE(sink.Record(Bg(), secrets::AuditRecord{at, "GH", "/w/p", kFP, "claude", "deploy", "deny", "desktop",
                                                      "s-1", "self_approval", "desktop approval"}));
  // One second older, so it comes second in the newest-first page. Its purpose, "compare", is what
  // excludeCompareChecks filters on.
  ASSERT_FALSE(sink.Record(Bg(), secrets::AuditRecord{at - 1s, "GH", "default", "", "", "compare", "allow", "cli"}));
  auto api = NewAuditAPI(home.zolvane_home());
  auto page = CallQuery(*api, json::Object{});
  ASSERT_TRUE(page.ok()) << ErrOf(page);
  const json::Array& e = page->Get("entries")->as_array();
  ASSERT_EQ(e.size(), 2u);
  // The id is taken from the reply because the test can't predict it; the other members are
  // spelled out. Comparing the whole compact text also catches a member that was added or lost.
  json::Object want{{"id", e[0].GetString("id")},
                    {"at", FormatSecretTime(std::chrono::floor<std::chrono::seconds>(at))},
                    {"ref", "GH"},
                    {"project", "/w/p"},
                    {"fingerprint", kFP},
                    {"short", "0123456789ab"},
                    {"agentLabel", "claude"},
                    {"purpose", "deploy"},
                    {"decision", "deny"},
                    {"source", "desktop"},
                    {"sessionId", "s-1"},
                    {"errorCode", "self_approval"},
                    {"context", "desktop approval"}};
  EXPECT_EQ(json::Compact(e[0]), json::Compact(json::Value(want)));
  EXPECT_EQ(e[1].GetString("short"), "");
  // The query named no limit, so this is the default page size.
  EXPECT_EQ(page->Get("limit")->number_text(), "100");

  auto no_compare = CallQuery(*api, json::Object{{"excludeCompareChecks", true}});
  ASSERT_TRUE(no_compare.ok());
  EXPECT_EQ(no_compare->Get("entries")->as_array().size(), 1u);
  // Padded with a space on each side and in upper case, yet it must match the lower-case stored
  // value: the filter trims and folds case before comparing.
  auto by_fp = CallQuery(*api, json::Object{{"fingerprint", std::string(" ") + "SHA256:0123456789ABCDEF0123456789ABCDEF"
                                                                "0123456789ABCDEF0123456789ABCDEF "}});
  ASSERT_TRUE(by_fp.ok());
  EXPECT_EQ(by_fp->Get("entries")->as_array().size(), 1u);
  // The bound has no milliseconds. If it is 10:00:05, the rows stand at 10:00:05.999 and
  // 10:00:04.999, so only the newer one falls inside the range.
  std::string since = FormatSecretTime(std::chrono::floor<std::chrono::seconds>(at));
  auto ranged = CallQuery(*api, json::Object{{"since", since}});
  ASSERT_TRUE(ranged.ok()) << ErrOf(ranged);
  EXPECT_EQ(ranged->Get("entries")->as_array().size(), 1u);
}

TEST(AuditAPI, BadQueriesAreRefusedBeforeTheLedgerIsRead) {
  testing::ScopedHome home;
  auto api = NewAuditAPI(home.zolvane_home());
  // Each query must give exactly this message. The cases cover a negative limit, case-sensitive
  // names, a date without a time, an empty range, a malformed cursor and a limit of the wrong
  // type.
  struct Case {
    json::Object q;
    const char* error;
  } cases[] = {
      {{{"limit", -1}}, "secrets audit: a page cannot hold -1 rows"},
      {{{"decision", "Allow"}}, "secrets audit: decision \"Allow\" is not one of allow, block, deny"},
      {{{"source", "web"}}, "secrets audit: source \"web\" is not one of adapter, cli, desktop"},
      {{{"since", "2026-01-02"}}, "secrets audit: since \"2026-01-02\" is not an RFC3339 timestamp"},
      {{{"until", "soon"}}, "secrets audit: until \"soon\" is not an RFC3339 timestamp"},
      {{{"since", "2026-01-02T00:00:00Z"}, {"until", "2026-01-02T00:00:00Z"}},
       "secrets audit: the range ends at or before it starts"},
      {{{"cursor", "0:abc"}}, "secrets audit: \"0:abc\" is not a page cursor; pass back the nextCursor a page returned"},
      {{{"limit", "ten"}}, "api: request member \"limit\" must be an integer"},
  };
  for (const Case& c : cases) {
    // The query is passed by copy, as CallQuery moves from its argument, so c.q is still whole
    // when a failure prints it.
    EXPECT_EQ(ErrOf(CallQuery(*api, c.q)), c.error) << json::Compact(json::Value(c.q));
  }
  // One millisecond apart is a range; with no ledger yet the page is empty.
  int64_t size = 0;
  // Equal bounds are refused in the table above, so 1 ms is the narrowest range accepted. The
  // limit of 501 is cut to 500 without an error, and the result arrives through the out parameter.
  auto f = BuildSecretAuditFilter(
      json::Object{{"since", "2026-01-02T00:00:00Z"}, {"until", "2026-01-02T00:00:00.001Z"}, {"limit", 501}}, &size);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_EQ(size, 500);
  EXPECT_EQ(f->Filter.UntilMS - f->Filter.SinceMS, 1);
}

}  // namespace
}  // namespace zv::api
