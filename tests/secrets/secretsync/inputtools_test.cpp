/*
 * Runs the request and delivery of a typed value through RelayInputTools, with the test playing
 * the supplier. RequestInput hands out a public key for one name and operation, Seal encrypts a
 * value to that key, and InputDeliver opens it, stores it, syncs it and answers with a receipt.
 * Both sides must agree on the request context, since it is authenticated along with the
 * ciphertext. Time comes from now_, which the tests move by hand to reach an expiry.
 */
#include "secrets/secretsync/inputtools.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "secrets/secretsync/inputrequests.h"
#include "secrets/secretsync/runtools.h"
#include "secrets/secretsync/sealed_fixture.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/devicekeys.h"
#include "secrets/zvv1/envelope.h"
#include "secrets/zvv1/input.h"
#include "secrets/zvv1/sign.h"

namespace zv::secretsync {
namespace {

class InputTools : public sealedfix::SealedSync {
 protected:
  void SetUp() override {
    sealedfix::SealedSync::SetUp();
    ASSERT_FALSE(Cycle());
    syncer_ = std::make_unique<EngineSyncer>(*e_);
    // The tools borrow the store, the syncer, the mutex and the counter through raw pointers, so
    // the fixture has to keep them in place while the tools are used.
    tools_.store = v_->store.get();
    tools_.sync = syncer_.get();
    tools_.account = e_->cfg.Account;
    tools_.deviceID = e_->cfg.DeviceID;
    // Read afresh at each call, so adding to now_ in a test is enough to age the open requests.
    tools_.now = [this] { return now_; };
    tools_.writeMu = &writeMu_;
    tools_.deletes = &deletes_;
  }

  // Returns an empty string when the request is accepted, otherwise its error code. The id follows
  // from n, which lets Seal and Deliver name the same request by number. On success pub receives
  // the decoded key, and on refusal it is left untouched.
  std::string Request(int n, const std::string& name, const std::string& op = "create",
                      int64_t ttl_ms = 60000, std::string* pub = nullptr) {
    const std::string id = testing::StandinID(77000 + n);
    auto r = tools_.RequestInput(bg_,
                                 {{"request_id", id},
                                  {"name", name},
                                  {"operation", op},
                                  {"expires_at", now_ + ttl_ms}},
                                 v_->vaultID);
    if (!r.ok()) return CodeFor(r.error());
    EXPECT_EQ(r->at("request_id").as_string(), id);
    if (pub != nullptr) *pub = zvv1::B64Decode(r->at("input_pub").as_string()).value();
    return "";
  }

  // What a supplier sends: the value sealed to the request's key, bound to
  // its context.
  zvv1::Value Seal(int n, const std::string& name, const std::string& pub, const std::string& value,
                   const std::string& op = "create", int64_t ttl_ms = 60000) {
    zvv1::InputSealContext c;
    c.RequestID = testing::StandinID(77000 + n);
    c.VaultID = v_->vaultID;
    c.Account = e_->cfg.Account;
    c.DeviceID = e_->cfg.DeviceID;
    c.Name = name;
    c.Operation = op;
    // Counted from now_ at the time of this call, so it equals the request's expiry when the ttl
    // is the same and now_ has not moved since Request.
    c.ExpiresAt = now_ + ttl_ms;
    // A repeatable private key: 32 equal bytes, 0x41 for n = 1. The remainder keeps the byte at
    // 0x7B or below, so it fits a signed char.
    const std::string eph(32, static_cast<char>(0x40 + n % 60));
    const std::string epk = zvv1::KxPublicKey(eph).value();
    const std::string shared = zvv1::X25519Shared(eph, pub).value();
    // Both public keys enter the derivation, the ephemeral one first. Swapping them would give
    // another key and the delivery would not open.
    const std::string key = zvv1::Hkdf32(shared, epk + pub, zvv1::kLabelInputSeal).value();
    zvv1::Value ad = c.JSONValue();
    // The label joins the context as associated data, so a change to the name, operation or expiry
    // makes decryption fail even with the right key.
    ad.as_object().emplace("ctx", std::string(zvv1::kLabelInputSeal));
    const std::string nonce(24, static_cast<char>(n));
    const std::string ct =
        zvv1::XC20PSeal(key, nonce, zvv1::CJSON(zvv1::Object{{"value", value}}).value(), ad)
            .value();
    // Of the context just the request id travels with the ciphertext; the receiver has to supply
    // the other fields itself.
    return zvv1::Object{{"v", 1},
                        {"alg", std::string(zvv1::kInputSealAlg)},
                        {"request_id", c.RequestID},
                        {"epk", zvv1::B64Encode(epk)},
                        {"n", zvv1::B64Encode(nonce)},
                        {"ct", zvv1::B64Encode(ct)}};
  }

  Result<zvv1::Object> Deliver(int n, const zvv1::Value& sealed) {
    return tools_.InputDeliver(bg_, {{"request_id", testing::StandinID(77000 + n)},
                                     {"sealed", sealed}});
  }

  std::unique_ptr<EngineSyncer> syncer_;
  RelayInputTools tools_;
  std::mutex writeMu_;
  int64_t deletes_ = 0;
};

TEST_F(InputTools, ARequestedValueIsStoredSyncedAndItsReceiptRepeatedOnRetry) {
  std::string pub;
  ASSERT_EQ(Request(1, "TYPED", "create", 60000, &pub), "");
  const zvv1::Value sealed = Seal(1, "TYPED", pub, "typed-value");
  // The first delivery does the whole job: it stores the value, runs a cycle and returns a receipt
  // made from the request id.
  auto first = Deliver(1, sealed);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->at("status").as_string(), "stored");
  const std::string receipt = first->at("receipt").as_string();
  EXPECT_EQ(receipt, "receipt-" + testing::StandinID(77001));
  EXPECT_EQ(Value("TYPED"), "typed-value");
  auto synced = syncer_->Synced(bg_, "TYPED");
  ASSERT_TRUE(synced.ok());
  EXPECT_TRUE(synced->Synced) << "the value went out with its own cycle";
  // The first answer was lost: the same delivery answers the same receipt
  // and writes nothing again.
  const int64_t puts = v_->vault->AcceptedPuts();
  auto again = Deliver(1, sealed);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(again->at("receipt").as_string(), receipt);
  // Comparing the vault's count of accepted puts shows that the repeat was answered without
  // another upload.
  EXPECT_EQ(v_->vault->AcceptedPuts(), puts);
  // The id stays taken.
  EXPECT_EQ(Request(1, "OTHER"), "invalid_args");
}

TEST_F(InputTools, AFailedStoreWriteLeavesNoHeldRequest) {
  std::string pub;
  // A name a synced item may carry but the store refuses as a new ref (an
  // invisible soft hyphen).
  const std::string name = "SOFT\xC2\xADHYPHEN";
  ASSERT_EQ(Request(2, name, "create", 60000, &pub), "");
  // The request was accepted and the value is sealed correctly, so the refusal comes from writing
  // the ref and not from opening the value.
  auto r = Deliver(2, Seal(2, name, pub, "v"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(CodeFor(r.error()), "invalid_args");
  auto held = InputRequestHeld(bg_, *e_, testing::StandinID(77002));
  ASSERT_TRUE(held.ok());
  // A request left held here would keep its place among the pending ones although no value was
  // stored.
  EXPECT_FALSE(held->first);
  // Nothing to retry: the request is gone.
  auto retry = Deliver(2, Seal(2, name, pub, "v"));
  ASSERT_FALSE(retry.ok());
  EXPECT_EQ(CodeFor(retry.error()), "not_found");
}

TEST_F(InputTools, RequestsAreRefusedByTheirRules) {
  Set("EXISTS", "x");
  ASSERT_FALSE(Cycle());
  EXPECT_EQ(Request(3, "EXISTS", "create"), "conflict");
  EXPECT_EQ(Request(4, "MISSING", "replace"), "conflict");
  // A ttl of 0 puts the expiry at now_ itself, which is already too late.
  EXPECT_EQ(Request(5, "NOW", "create", 0), "expired");
  EXPECT_EQ(Request(6, "EXISTS", "replace"), "");
  for (int i = 0; i < 7; ++i) EXPECT_EQ(Request(10 + i, "N" + std::to_string(i)), "") << i;
  // Request 6 and requests 10 to 16 make eight open keys. The three refused before them took no
  // place, so this is the ninth.
  EXPECT_EQ(Request(20, "NINTH"), "denied") << "eight keys at most";
  now_ += 61000;  // they all expire
  EXPECT_EQ(Request(21, "LATER"), "");
}

TEST_F(InputTools, ADeliveryThatDoesNotOpenLosesItsKey) {
  std::string pub;
  ASSERT_EQ(Request(30, "SECRET", "create", 60000, &pub), "");
  std::string other(32, '\x01');
  const std::string wrongPub = zvv1::KxPublicKey(other).value();
  // The value is sealed to an unrelated public key, so the shared secret differs and decryption
  // fails. That one attempt uses up the request: the next delivery, sealed to the right key, finds
  // nothing.
  auto r = Deliver(30, Seal(30, "SECRET", wrongPub, "v"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(CodeFor(r.error()), "decrypt_failed");
  auto again = Deliver(30, Seal(30, "SECRET", pub, "v"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(CodeFor(again.error()), "not_found");
  // Past its expiry a key is not used.
  ASSERT_EQ(Request(31, "LATE", "create", 1000, &pub), "");
  // Moves the clock exactly onto the expiry, 1000 ms after the request, to show that the boundary
  // itself is refused.
  now_ += 1000;
  auto late = Deliver(31, Seal(31, "LATE", pub, "v", "create", 1000));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(CodeFor(late.error()), "expired");
  EXPECT_FALSE(Value("LATE"));
}

}  // namespace
}  // namespace zv::secretsync
