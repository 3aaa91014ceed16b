/*
 * Exercises the record of pending input requests kept in an engine: holding a request under its
 * id, settling it with a receipt, and matching it to outbox rows. A test opens an engine on a
 * seeded vault, takes the engine's time once, and measures expiries from that. A request passes
 * from held with an empty receipt to held with a receipt, and it is dropped by an empty receipt or
 * by its expiry. The outbox test depends on the local map, which ties a name's MAC to an item id.
 */
#include "secrets/secretsync/inputrequests.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/errors/error.h"
#include "secrets/secretsync/engine.h"
#include "secrets/syncstate/macs.h"
#include "support/testenv.h"
#include "support/vault_standin.h"

namespace zv::secretsync {
namespace {

class InputRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    v_ = std::make_unique<testing::SeededVault>(home_.zolvane_home());
    auto e = v_->Open(bg_);
    ASSERT_TRUE(e.ok()) << e.error().Message();
    e_ = std::move(e).value();
    now_ = e_->NowMs();
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped at a failed Open, so the engine may be null here.
    if (e_) {
      EXPECT_FALSE(e_->Close());
    }
  }
  std::pair<bool, std::string> Held(const std::string& id) {
    auto h = InputRequestHeld(bg_, *e_, id);
    EXPECT_TRUE(h.ok()) << h.error().Message();
    // A failed lookup is recorded as a test failure and then reads as not held, so callers need no
    // error check of their own.
    return h.ok() ? *h : std::pair<bool, std::string>{};
  }

  // Members are destroyed in reverse order, so the engine goes first, then the vault, and the home
  // directory under both goes last.
  testing::ScopedHome home_;
  const ctx::Context bg_ = ctx::Context::Background();
  std::unique_ptr<testing::SeededVault> v_;
  std::unique_ptr<Engine> e_;
  int64_t now_ = 0;
};

TEST_F(InputRequests, HeldUntilSettledOrExpired) {
  ASSERT_FALSE(HoldInputRequest(bg_, *e_, "API_KEY", "req-1", now_ + 60'000));
  EXPECT_EQ(Held("req-1"), (std::pair<bool, std::string>{true, ""}));
  // Holding it again leaves it as it is.
  ASSERT_FALSE(HoldInputRequest(bg_, *e_, "OTHER", "req-1", now_ + 1));
  ASSERT_FALSE(SettleInputRequest(bg_, *e_, "req-1", "receipt-9"));
  // Still held although the second hold asked for an expiry one millisecond after now_.
  EXPECT_EQ(Held("req-1"), (std::pair<bool, std::string>{true, "receipt-9"}));
  // An empty receipt drops it; a request not held is ignored.
  ASSERT_FALSE(SettleInputRequest(bg_, *e_, "req-1", ""));
  EXPECT_FALSE(Held("req-1").first);
  EXPECT_FALSE(SettleInputRequest(bg_, *e_, "never", "r"));
  EXPECT_FALSE(Held("never").first);

  // Expired at its own expiry.
  ASSERT_FALSE(HoldInputRequest(bg_, *e_, "API_KEY", "req-2", now_));
  // An expiry equal to now_ already counts as past.
  EXPECT_FALSE(Held("req-2").first);
}

TEST_F(InputRequests, AtMostThirtyTwoAreHeld) {
  for (int i = 0; i < 32; ++i) {
    ASSERT_FALSE(HoldInputRequest(bg_, *e_, "N" + std::to_string(i), "r" + std::to_string(i),
                                  now_ + 60'000));
  }
  // Ids r0 to r31 fill the 32 places, so r32 is the first one refused.
  Error full = HoldInputRequest(bg_, *e_, "N32", "r32", now_ + 60'000);
  EXPECT_TRUE(errors::Is(full, ErrTooManyInputRequests()));
  EXPECT_EQ(full.Message(), "secretsync: too many pending input requests");
  // One already held is still accepted unchanged.
  EXPECT_FALSE(HoldInputRequest(bg_, *e_, "N0", "r0", now_ + 60'000));
}

TEST_F(InputRequests, TheLastOutboxRowOfTheRequestedItemCompletesIt) {
  ASSERT_FALSE(HoldInputRequest(bg_, *e_, "API_KEY", "req-1", now_ + 60'000));
  ASSERT_FALSE(HoldInputRequest(bg_, *e_, "UNMAPPED", "req-2", now_ + 60'000));
  const std::string item = testing::StandinID(1000);
  // The map row has to carry the MAC of the requested name under this device's own LSK, or API_KEY
  // would not lead to the item.
  auto mac = syncstate::LocalMac(e_->dev.LSK, syncstate::kNameMACLabel, {"API_KEY"});
  ASSERT_TRUE(mac.ok());
  ASSERT_FALSE(e_->state->Update(bg_, [&](syncstate::Tx& tx) {
    syncstate::LocalMapRow row;
    row.NameMAC = *mac;
    row.ItemID = item;
    row.ValueMAC = std::string(43, 'A');
    row.MetaMAC = std::string(43, 'A');
    return tx.PutLocalMap(bg_, row);
  }));
  std::vector<syncstate::OutboxRow> rows(3);
  // Rows 4 and 7 belong to the requested item and row 5 to another. The expected answer holds row
  // 7 alone, as row 4 still has a later row behind it. UNMAPPED has no local map row, so req-2
  // completes nothing.
  rows[0].ID = 4;
  rows[0].ItemID = item;
  rows[1].ID = 5;
  rows[1].ItemID = testing::StandinID(1001);
  rows[2].ID = 7;
  rows[2].ItemID = item;
  auto got = InputRequestRows(bg_, *e_, rows);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, (std::map<int64_t, std::string>{{7, "req-1"}}));
  // Once it has its receipt it is done.
  ASSERT_FALSE(SettleInputRequest(bg_, *e_, "req-1", "receipt"));
  got = InputRequestRows(bg_, *e_, rows);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
}

}  // namespace
}  // namespace zv::secretsync
