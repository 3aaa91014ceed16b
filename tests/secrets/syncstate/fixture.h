// What the sync state tests share: a store in a fresh sync directory under a
// private home, reads and writes through its transactions, and ids and
// digests of the protocol's form.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "secrets/syncstate/internal.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/cjson.h"
#include "support/testenv.h"

namespace zv::syncstate::testfix {

inline const ctx::Context& Bg() {
  static ctx::Context c = ctx::Context::Background();
  return c;
}

// A 16-byte protocol id and a 32-byte digest (or MAC), every byte n.
inline std::string ID(int n) { return zvv1::B64Encode(std::string(16, static_cast<char>(n))); }
inline std::string Digest(int n) { return zvv1::B64Encode(std::string(32, static_cast<char>(n))); }

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Open(Bg(), tmp.Join("sync"));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    st = std::move(s).value();
  }

  Error Do(const TxFunc& fn) { return st->Update(Bg(), fn); }

  // The value f gives inside a read (Read) or write (Write) transaction; a
  // failure fails the test and gives a default value.
  template <typename F>
  auto Read(F&& f) {
    return run(false, std::forward<F>(f));
  }
  template <typename F>
  auto Write(F&& f) {
    return run(true, std::forward<F>(f));
  }

  // Each write is refused inside a read transaction with ErrReadOnly itself,
  // not wrapped: the check comes before any argument is looked at.
  void ExpectRefusedInView(const std::vector<TxFunc>& writes) {
    for (size_t i = 0; i < writes.size(); ++i) {
      Error e = st->View(Bg(), writes[i]);
      EXPECT_EQ(e.Identity(), ErrReadOnly().Identity()) << i << ": " << e.Message();
    }
  }

  testing::ScopedHome home;
  testing::TempDir tmp;
  std::unique_ptr<Store> st;

 private:
  template <typename F>
  auto run(bool write, F&& f) {
    using R = std::invoke_result_t<F&, Tx&>;
    using T = std::decay_t<decltype(std::declval<R&>().value())>;
    T out{};
    auto body = [&](Tx& tx) -> Error {
      R r = f(tx);
      if (!r.ok()) return r.error();
      out = std::move(r).value();
      return {};
    };
    Error e = write ? st->Update(Bg(), body) : st->View(Bg(), body);
    EXPECT_FALSE(e) << e.Message();
    return out;
  }
};

}  // namespace zv::syncstate::testfix
