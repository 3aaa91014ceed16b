// The sync loop's pieces that need no clock: the merging of cycle reports.
#include "secrets/secretsync/watch.h"

#include <gtest/gtest.h>

namespace zv::secretsync {
namespace {

TEST(SyncWatch, MergedReportsKeepOneCopyOfEachAttentionItem) {
  Report a, b;
  a.Pulled = 1;
  a.Attention = {{"conflict", "", "i1", "A"}};
  a.InputReceipt = "r1";
  b.Applied = 2;
  b.Attention = {{"conflict", "", "i1", "A"}, {"conflict", "", "i2", "B"}};
  b.LegacyRewrite = true;
  MergeCycleReports(a, b);
  EXPECT_EQ(a.Pulled + a.Applied, 3);
  EXPECT_EQ(a.Attention.size(), 2u);
  EXPECT_TRUE(a.LegacyRewrite);
  EXPECT_EQ(a.InputReceipt, "r1");
}

}  // namespace
}  // namespace zv::secretsync
