#include "secrets/secretsync/relaywrite.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "secrets/secrets/errors.h"
#include "secrets/secretsync/inputrequests.h"
#include "secrets/secretsync/sealed_fixture.h"

namespace zv::secretsync {
namespace {

class RelayWrite : public sealedfix::SealedSync {
 protected:
  // "" when the write may go ahead, the refusal's reason, or "error: <text>".
  std::string Check(const std::string& name, bool is_delete, int64_t earlier = 0,
                    bool allow = false) {
    Error err = CheckRelayWrite(bg_, *e_, name, is_delete, earlier, allow);
    if (!err) return "";
    if (const RelayWriteRefusal* r = AsRelayWriteRefusal(err)) {
      EXPECT_EQ(err.Message(), "secretsync: this device refuses the remote write (" + r->Reason + ")");
      EXPECT_EQ(r->Retryable(), r->Reason == "local_edit_pending");
      return r->Reason;
    }
    return "error: " + err.Message();
  }
};

TEST_F(RelayWrite, EachRefusalHasItsCode) {
  RemoteCreate("SYNCED", "s");
  RemoteCreate("TWICE", "a");
  RemoteCreate("TWICE", "b");
  RemotePolicy("POLICY");
  RemoteCreate("EDITED", "e");
  // Precomposed A with ring above.
  RemoteCreate("\xC3\x85NGSTROM", "n");
  // A name the local store cannot hold: synced, but never applied here.
  RemoteCreate("A/B", "x");
  Set("OVERSIZE", std::string(70000, 'o'));
  ASSERT_FALSE(Cycle());
  Set("EDITED", "local edit");
  Set("NEWLOCAL", "not pushed yet");

  struct Case {
    std::string name;
    bool del;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"SYNCED", false, ""},
      {"SYNCED", true, ""},
      {"FRESH", false, ""},
      {"TWICE", false, "ambiguous_name"},
      {"TWICE", true, "ambiguous_name"},
      // The same name in decomposed form: only normalization differs.
      {"A\xCC\x8ANGSTROM", false, "ambiguous_name"},
      {"\xC3\x85NGSTROM", false, ""},
      {"POLICY", false, "policy_item"},
      {"EDITED", false, "local_edit_pending"},
      {"NEWLOCAL", false, "local_edit_pending"},
      {"NEWLOCAL", true, "local_edit_pending"},
      {"OVERSIZE", false, "local_entry"},
      {"OVERSIZE", true, "local_entry"},
      {"A/B", false, "not_applied"},
      {"NOBODY", true, "error: secrets: ref not found"},
      {" PADDED", false, "error: secrets: invalid ref: no synced item can carry this name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.del ? " delete" : " set"));
    EXPECT_EQ(Check(c.name, c.del), c.want);
  }
  Error notFound = CheckRelayWrite(bg_, *e_, "NOBODY", true, 0, false);
  EXPECT_TRUE(errors::Is(notFound, secrets::ErrRefNotFound()));
  Error invalid = CheckRelayWrite(bg_, *e_, " PADDED", false, 0, false);
  EXPECT_TRUE(errors::Is(invalid, secrets::ErrInvalidRef()));
}

// Ten synced secrets: the threshold is max(5, 10 * 20 / 100) = 5.
TEST_F(RelayWrite, TheMassDeleteCheckCountsTheRelaysEarlierDeletes) {
  for (int i = 0; i < 10; ++i) RemoteCreate("N" + std::to_string(i), "v");
  ASSERT_FALSE(Cycle());
  EXPECT_EQ(Check("N0", true, 4), "");
  EXPECT_EQ(Check("N0", true, 5), "mass_delete_blocked");
  EXPECT_EQ(Check("N0", true, 5, true), "");
  EXPECT_EQ(Check("N0", false, 50), "") << "a set is never a mass delete";
  // A local deletion not yet pushed counts too.
  Delete("N9");
  EXPECT_EQ(Check("N0", true, 4), "mass_delete_blocked");
  EXPECT_EQ(Check("N0", true, 3), "");
}

// The engine remembers what each head record opened to; a head that moves
// must be opened again. A rename by another device is not applied here (the
// local secret keeps its name), so the synced item then carries the new
// name while its local ref is the old one; a stale index would still know
// the item by its old name.
TEST_F(RelayWrite, AMovedHeadIsOpenedAgain) {
  const std::string id = RemoteCreate("OLDNAME", "v1");
  ASSERT_FALSE(Cycle());
  EXPECT_EQ(Check("OLDNAME", true), "");
  RemoteWrite(id, "NEWNAME", "v2");
  ASSERT_FALSE(Cycle());
  EXPECT_EQ(Check("NEWNAME", true), "ambiguous_name");
  EXPECT_EQ(Check("OLDNAME", true), "local_entry");
  RemoteDelete(id);
  ASSERT_FALSE(Cycle());
  EXPECT_EQ(Check("NEWNAME", true), "error: secrets: ref not found");
}

TEST_F(RelayWrite, AReaderDeviceMayNotWrite) {
  RemoteCreate("SYNCED", "s");
  ASSERT_FALSE(Cycle());
  e_->cfg.DeviceID = v_->reader.Record.DeviceID;
  EXPECT_EQ(Check("SYNCED", false), "device_role");
  EXPECT_EQ(Check("FRESH", false), "device_role");
}

TEST_F(RelayWrite, AFailedStoreWriteDropsItsHeldInputRequest) {
  ASSERT_FALSE(Cycle());
  const std::string id = testing::StandinID(70001);
  ASSERT_FALSE(HoldInputRequest(bg_, *e_, "NAME", id, now_ + 60000));
  auto held = InputRequestHeld(bg_, *e_, id);
  ASSERT_TRUE(held.ok());
  EXPECT_TRUE(held->first);
  ASSERT_FALSE(DropInputRequest(bg_, *e_, id));
  held = InputRequestHeld(bg_, *e_, id);
  ASSERT_TRUE(held.ok());
  EXPECT_FALSE(held->first);
  EXPECT_FALSE(DropInputRequest(bg_, *e_, id)) << "dropping twice is fine";
}

}  // namespace
}  // namespace zv::secretsync
