// Stored item heads and local name mappings written straight into sync.db,
// for the views that read them (exposure marking, the policy gate, status)
// without running the steps that would normally write them.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "secrets/syncstate/macs.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/changelog.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/items.h"
#include "secrets/zvv1/sign.h"
#include "support/vault_standin.h"

namespace zv::secretsync::testitems {

struct RecordOf {
  std::string item;
  int64_t base = 0;
  int64_t epoch = 1;
  bool tombstone = false;
  std::string key;  // empty: the vault's key
};

// A record of the seeded vault signed by this device over payload.
inline zvv1::SignedRecord Sealed(const testing::SeededVault& v, const RecordOf& r,
                                 const zvv1::ItemPayload& payload) {
  zvv1::SignedRecord rec;
  rec.VaultID = v.vaultID;
  rec.ItemID = r.item;
  rec.BaseRevision = r.base;
  rec.KeyEpoch = r.epoch;
  rec.Tombstone = r.tombstone;
  rec.Author = v.self.Record.DeviceID;
  rec.TS = 1'800'000'000'000 + r.base;
  auto env = zvv1::SealItem(r.key.empty() ? v.vaultKey : r.key, rec.Context(), payload);
  EXPECT_TRUE(env.ok()) << env.error().Message();
  if (env.ok()) rec.Env = *env;
  auto s = zvv1::SignRecord(v.self.SignSeed, rec);
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return s.ok() ? *s : rec;
}

inline zvv1::ItemPayload Secret(const std::string& name) {
  zvv1::ItemPayload p;
  p.Name = name;
  p.Value_ = "v";
  p.Meta = zvv1::Object{{"schema", "zolvane.secret/v1"}};
  p.Sensitivity = "normal";
  return p;
}

inline zvv1::ItemPayload Gone() {
  zvv1::ItemPayload p;
  p.Deleted = true;
  return p;
}

// A head row for the record at the revision after its base.
inline syncstate::ItemRow Head(const zvv1::SignedRecord& rec, int64_t log_seq) {
  syncstate::ItemRow row;
  row.ItemID = rec.ItemID;
  row.Revision = rec.BaseRevision + 1;
  row.Tombstone = rec.Tombstone;
  row.TombstoneRevision = rec.Tombstone ? row.Revision : 0;
  row.HeadDigest = zvv1::RecordDigest(rec).value();
  row.HeadLogSeq = log_seq;
  row.KeyEpoch = rec.KeyEpoch;
  row.HeadRecordJSON = zvv1::CJSONString(zvv1::Value::Of(rec)).value();
  return row;
}

// The mapping of a local secret name to an item.
inline syncstate::LocalMapRow Mapping(std::string_view lsk, const std::string& ref,
                                      const std::string& item, int64_t entry_seq) {
  syncstate::LocalMapRow row;
  row.NameMAC = syncstate::LocalMac(lsk, syncstate::kNameMACLabel, {ref}).value();
  row.ItemID = item;
  row.EntrySeq = entry_seq;
  row.ValueMAC = zvv1::B64Encode(std::string(32, '\x03'));
  row.MetaMAC = zvv1::B64Encode(std::string(32, '\x04'));
  row.SyncedRevision = 1;
  return row;
}

}  // namespace zv::secretsync::testitems
