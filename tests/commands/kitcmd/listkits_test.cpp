// kit list-kits: the remote catalog's ids, its one renewal per listing and
// the sign-in failure that ends it, and the export counts of a local kit.
#include "commands/kitcmd/listkits.h"

#include <gtest/gtest.h>

#include "base/io/writer.h"
#include "support/testenv.h"

namespace zv::kitcmd {
namespace {

// Drives the remote catalog listing without a network: a fake renewer hands out numbered tokens
// and a resolver lambda accepts or refuses them for each kit. The session and API key live in a
// store under a temporary home, so they must be saved before the listing runs. The login count
// then shows whether a refusal led to a renewal, while the result, warnings and diagnostics show
// how failures are reported. Merging kit ids and counting exports are checked separately as plain
// functions.
class CountingRenewer : public auth::Renewer {
 public:
  Result<auth::LoginResponse> LoginAPIKey(const ctx::Context&, std::string_view) override {
    // Counting comes first, so the first login yields "tok-1", the token the tables below accept.
    ++logins;
    auth::LoginResponse r;
    r.AccessToken = "tok-" + std::to_string(logins);
    return r;
  }
  Result<auth::LoginResponse> Refresh(const ctx::Context&, std::string_view) override {
    // With refresh failing, a new token can only come from LoginAPIKey, which keeps the login
    // count a full count of successful renewals.
    return Error::New("no refresh");
  }
  int logins = 0;
};

// The login-required mark sets this apart from the plain 404 used further down, which causes no
// renewal.
Error Rejected() { return Error::New("registry answered 401").WithLoginRequired(); }

TEST(RemoteCatalogKitIDs, ProductKitsFirstThenInstalls) {
  // Ids are trimmed before they are compared, so " demo" repeats "demo" and the second "torvik" is
  // dropped. The empty id and "core" are left out, and the order of first appearance is kept.
  EXPECT_EQ(RemoteCatalogKitIDs({"torvik", " velcana ", ""}, {"core", "demo", "torvik", " demo"}),
            (std::vector<std::string>{"torvik", "velcana", "demo"}));
}

TEST(CollectRemoteCatalog, RenewsAtMostOncePerListing) {
  zv::testing::ScopedHome home;
  auth::Store store = auth::DefaultStore().value();
  auth::Session s;
  // No case accepts this token, so each listing starts with a refusal and needs a renewal.
  s.Token = "tok-stale";
  ASSERT_FALSE(store.SaveCLI(s));
  ASSERT_FALSE(store.SaveAPIKey("zk"));
  struct Case {
    const char* name;
    // kit -> tokens it accepts; others are refused as not authenticated
    std::map<std::string, std::set<std::string>> accept;
    std::string want_error_reason;  // empty: the listing succeeds
    std::vector<std::string> want_kits;
  };
  // In the first case "tok-1" satisfies both kits after one login. In the second, kit a refuses
  // "tok-1" too; another login would bring the count to 2, so the listing ends as session_expired,
  // even though b accepts the token.
  const Case cases[] = {
      {"one renewal serves every kit",
       {{"a", {"tok-1"}}, {"b", {"tok-1"}}},
       "",
       {"a", "b"}},
      {"a later refusal is not renewed again",
       {{"a", {}}, {"b", {"tok-1"}}},
       "session_expired",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Saved again for each case, so that a token renewed by the previous one cannot carry over.
    ASSERT_FALSE(store.SaveCLI(s));
    CountingRenewer renewer;
    ResolveManifestFn resolve = [&](const ctx::Context&, const std::string& token,
                                    const std::string& kit) -> Result<remote_registry::Manifest> {
      // at() throws for a kit missing from the table, so an unexpected id cannot pass as a
      // refusal.
      if (c.accept.at(kit).count(token) == 0) return Rejected();
      remote_registry::Manifest m;
      m.Version = "1.0.0";
      m.Tier = "pro";
      return m;
    };
    io::StringWriter diag;
    auto got = CollectRemoteCatalog(ctx::Context::Background(), renewer, store, resolve,
                                    {"b", "a"}, diag, flags::UniversalFlags{});
    EXPECT_EQ(renewer.logins, 1);
    if (c.want_error_reason.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      std::vector<std::string> names;
      for (const KitSummary& k : got->kits) names.push_back(k.Name);
      EXPECT_EQ(names, c.want_kits);  // sorted by name
      EXPECT_EQ(got->kits[0].RegistryVersion.value_or(""), "1.0.0");
      EXPECT_FALSE(got->kits[0].SourceMetadataKnown);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(errors::AuthReason(got.error()).value_or(""), c.want_error_reason);
      EXPECT_EQ(errors::JSONErrorCode(got.error()), "auth_required");
      EXPECT_EQ(errors::ExitCodeFor(got.error()), 1);
      // Only the start of the message is fixed here; the text inside the parenthesis is left open.
      EXPECT_EQ(got.error().Message().rfind("list-kits: the registry rejected the saved sign-in (",
                                            0),
                0u)
          << got.error().Message();
    }
  }
}

TEST(CollectRemoteCatalog, FailuresThatAreNotTheSignIns) {
  zv::testing::ScopedHome home;
  auth::Store store = auth::DefaultStore().value();
  auth::Session s;
  s.Token = "tok";
  ASSERT_FALSE(store.SaveCLI(s));
  CountingRenewer renewer;
  ResolveManifestFn resolve = [](const ctx::Context&, const std::string&,
                                 const std::string& kit) -> Result<remote_registry::Manifest> {
    // These errors carry no login mark, so a new token is not tried.
    if (kit != "ok") return Error::New("registry answered 404 for " + kit);
    return remote_registry::Manifest{};
  };
  io::StringWriter diag;
  auto some = CollectRemoteCatalog(ctx::Context::Background(), renewer, store, resolve,
                                   {"x", "ok", "y"}, diag, flags::UniversalFlags{});
  ASSERT_TRUE(some.ok());
  // One resolved kit is enough for success. The other two become a single warning with their
  // count, while the diagnostics put both on one line and quote the error of the first.
  EXPECT_EQ(some->warnings,
            (std::vector<std::string>{
                "Remote catalog is incomplete: 2 kit(s) could not be verified."}));
  EXPECT_NE(diag.str().find("    x, y: registry answered 404 for x\n"), std::string::npos)
      << diag.str();
  // With no kit resolved there is nothing to list, so the first failure becomes the error of the
  // whole listing.
  auto none = CollectRemoteCatalog(ctx::Context::Background(), renewer, store, resolve,
                                   {"x", "y"}, diag, flags::UniversalFlags{});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "list-kits: registry error: registry answered 404 for x");
  EXPECT_EQ(renewer.logins, 0);
}

TEST(CountExports, ListsOnly) {
  kitloader::ExportMap m;
  m["skills"] = kitloader::Value::MakeList({kitloader::Value::String("a"),
                                            kitloader::Value::String("b")});
  m["output-styles"] = kitloader::Value::MakeList({kitloader::Value::String("o")});
  // A value that is not a list counts as 0 rather than failing, the same as the absent scripts
  // key.
  m["agents"] = kitloader::Value::String("not a list");
  ExportCounts c = CountExports(m);
  EXPECT_EQ(c.Skills, 2);
  EXPECT_EQ(c.OutputStyles, 1);
  EXPECT_EQ(c.Agents, 0);
  EXPECT_EQ(c.Scripts, 0);
}

}  // namespace
}  // namespace zv::kitcmd
