/*
 * Replays a kit's inheritance chain from root to leaf and notes, for each exported item, which kit
 * or file last set it and whether its preview differs from the root's. Accumulate folds the
 * exports and feeds an Accumulator at each step, and Explain returns its records unless a user
 * override file applies, when Rebuild derives them again from the overridden kit. Items are
 * matched across steps by kind and key, so the key RecordsOf picks decides what counts as the same
 * item.
 */
#include "core/kitloader/explain.h"

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "core/kitloader/internal.h"

namespace zv::kitloader {
namespace {

using Identity = std::pair<std::string, std::string>;

// Borrows its strings, so they must outlive the call that uses it; NewRecord copies them into the
// record.
struct RecordContext {
  const std::string* itemType;
  const std::string* kit;
  const std::string* sourcePath;
  ExplainOperator op;
};

ExplainRecord NewRecord(const RecordContext& c, std::string key, std::string path, const Value& v,
                        bool mask_whole) {
  ExplainRecord r;
  r.ItemType = *c.itemType;
  r.ItemKey = std::move(key);
  r.Kit = *c.kit;
  r.SourcePath = *c.sourcePath;
  r.Path = std::move(path);
  r.Operator = c.op;
  r.AdapterTarget = AdapterTargetOf(v);
  r.Preview = PreviewValue(v, mask_whole);
  return r;
}

std::string TextMember(const Value& v, const char* key) {
  if (!v.is_map()) return {};
  const Value* m = v.Get(key);
  return m != nullptr && m->is_string() ? m->as_string() : std::string();
}

// The record of one member of a map (an export map or a merge).
ExplainRecord MapItemRecord(const RecordContext& c, const std::string& key, const Value& v) {
  // The key alone can cause the whole preview to be masked, since a plain member value carries no
  // hint that it is a secret.
  return NewRecord(c, key, TextMember(v, "path"), v, LooksSecret(key));
}

// The records of one exported value, in list order or member key order.
std::vector<ExplainRecord> RecordsOf(const RecordContext& c, const Value& v) {
  std::vector<ExplainRecord> out;
  if (v.is_list()) {
    const Value::List& items = v.as_list();
    for (size_t i = 0; i < items.size(); ++i) {
      const Value& e = items[i];
      std::string pos = fmt::format("#{}", i + 1);
      if (!e.is_map()) {
        out.push_back(NewRecord(c, pos, "", e, false));
        continue;
      }
      std::string key;
      // The first non-empty string among these wins; a numeric id is passed over because
      // TextMember yields only strings.
      for (const char* k : {"name", "id", "slug"}) {
        key = TextMember(e, k);
        if (!key.empty()) break;
      }
      if (key.empty()) key = pos;
      std::string path = TextMember(e, "path");
      // A path is steadier than a position: the second entry, with only path "a.md", starts as
      // "#2" and ends as "a.md". A name that itself begins with '#' gives way to the path too.
      if (key[0] == '#' && !path.empty()) key = path;
      out.push_back(NewRecord(c, std::move(key), std::move(path), e, false));
    }
  } else if (v.is_map()) {
    for (const auto& [k, member] : v.as_map()) out.push_back(MapItemRecord(c, k, member));
  } else {
    out.push_back(NewRecord(c, *c.itemType, "", v, false));
  }
  return out;
}

class Accumulator {
 public:
  // Keeps the latest record per identity but the first base preview. If the root gives "a" and a
  // later kit "b", the stored record shows "b", changed from "a"; an item the root lacks has no
  // baseline and is not marked changed.
  void Store(ExplainRecord r) {
    Identity id{r.ItemType, r.ItemKey};
    if (r.Operator == ExplainOperator::Base && !baseline_.count(id)) baseline_[id] = r.Preview;
    auto b = baseline_.find(id);
    if (b != baseline_.end() && b->second != r.Preview) {
      r.BaselinePreview = b->second;
      r.ChangedFromBaseline = true;
    }
    // A replaced record keeps its original place in the order.
    if (!records_.count(id)) order_.push_back(id);
    records_.insert_or_assign(id, std::move(r));
  }

  void StoreAll(std::vector<ExplainRecord> recs) {
    for (ExplainRecord& r : recs) Store(std::move(r));
  }

  // Forgets a kind's records but leaves its baseline, so replacements stored afterwards can still
  // be compared with the root's values. Items stored again after this go to the end of the order.
  void DropKind(const std::string& kind) {
    for (auto it = records_.begin(); it != records_.end();)
      it = it->first.first == kind ? records_.erase(it) : std::next(it);
    std::vector<Identity> kept;
    for (Identity& id : order_)
      if (records_.count(id)) kept.push_back(std::move(id));
    order_ = std::move(kept);
  }

  std::vector<ExplainRecord> Ordered() const {
    std::vector<ExplainRecord> out;
    out.reserve(order_.size());
    for (const Identity& id : order_) out.push_back(records_.at(id));
    return out;
  }

  const ExplainRecord* Find(const Identity& id) const {
    auto it = records_.find(id);
    return it == records_.end() ? nullptr : &it->second;
  }

  const std::map<Identity, std::string>& Baseline() const { return baseline_; }

 private:
  std::map<Identity, ExplainRecord> records_;
  // Holds the same identities as records_, each once; Ordered relies on that when it calls at().
  std::vector<Identity> order_;
  std::map<Identity, std::string> baseline_;
};

// Folds the chain as resolve does, storing records at every step.
Result<Kit> Accumulate(const std::vector<rawKit>& chain, Accumulator* acc) {
  if (chain.empty()) return Error::New("kitloader: empty chain");
  const rawKit& root = chain.front();
  const std::string root_src = root.Name + "/kit.yaml";
  for (const auto& [kind, v] : root.Exports)
    acc->StoreAll(RecordsOf({&kind, &root.Name, &root_src, ExplainOperator::Base}, v));
  // A lone root has nothing to fold, so its exports pass through unchanged.
  if (chain.size() == 1) {
    Kit kit;
    kit.Name = root.Name;
    kit.Version = root.Version;
    kit.Description = root.Desc;
    kit.Exports = root.Exports;
    return kit;
  }
  ExportMap exports = root.Exports;
  for (size_t i = 1; i < chain.size(); ++i) {
    const rawKit& doc = chain[i];
    const std::string src = doc.Name + "/kit.yaml";
    auto fail = [&](const Error& e) {
      return Errorf("kitloader: kit {}: {}", strutil::Quote(doc.Name), e);
    };
    // Each kit applies overrides, then appends, then merges, so its own appends and merges act on
    // the values it has just overridden.
    exports = ApplyOverrides(exports, doc.Overrides);
    for (const auto& [kind, unused] : doc.Overrides) {
      (void)unused;
      // An override replaces the whole kind, so items missing from the new value must lose their
      // records first.
      acc->DropKind(kind);
      acc->StoreAll(
          RecordsOf({&kind, &doc.Name, &src, ExplainOperator::Override}, exports.at(kind)));
    }
    auto appended = ApplyAppends(exports, doc.Appends);
    if (!appended.ok()) return fail(appended.error());
    exports = std::move(appended).value();
    // Only the added entries are recorded, which leaves the earlier items credited to the kits
    // that set them.
    for (const auto& [kind, list] : doc.Appends)
      acc->StoreAll(RecordsOf({&kind, &doc.Name, &src, ExplainOperator::Append}, list));
    auto merged = ApplyMerges(exports, doc.Merges);
    if (!merged.ok()) return fail(merged.error());
    exports = std::move(merged).value();
    for (const auto& [kind, m] : doc.Merges) {
      const Value& after = exports.at(kind);
      RecordContext c{&kind, &doc.Name, &src, ExplainOperator::Merge};
      for (const auto& [key, unused] : m.as_map()) {
        (void)unused;
        // Reads the member after merging, so the preview shows the resulting value rather than the
        // patch. The dereference needs ApplyMerges to keep every merged key.
        acc->Store(MapItemRecord(c, key, *after.Get(key)));
      }
    }
  }
  const rawKit& last = chain.back();
  Kit kit;
  kit.Name = last.Name;
  kit.Version = last.Version;
  kit.Description = last.Desc;
  kit.Extends = last.Extends.value_or("");
  kit.Exports = std::move(exports);
  return kit;
}

// The records after a user override file: every item of the overridden
// kit, keeping the chain's record where the item is unchanged.
std::vector<ExplainRecord> Rebuild(const Accumulator& acc, const Kit& before, const Kit& after,
                                   const std::string& id, const std::string& file) {
  std::vector<ExplainRecord> out;
  for (const auto& [kind, v] : after.Exports) {
    for (ExplainRecord& r : RecordsOf({&kind, &id, &file, ExplainOperator::UserOverride}, v)) {
      Identity ident{r.ItemType, r.ItemKey};
      // Unchanged is judged by preview, and the old record is kept whole so that it still names
      // the kit that set the item.
      if (const ExplainRecord* old = acc.Find(ident); old && old->Preview == r.Preview) {
        out.push_back(*old);
        continue;
      }
      auto b = acc.Baseline().find(ident);
      if (b != acc.Baseline().end() && b->second != r.Preview) {
        r.BaselinePreview = b->second;
        r.ChangedFromBaseline = true;
      }
      // With no differing baseline, the comparison falls back to the whole kind as it stood before
      // the user file.
      if (!r.ChangedFromBaseline) {
        auto prev = before.Exports.find(kind);
        if (prev != before.Exports.end()) {
          r.BaselinePreview = PreviewValue(prev->second);
          r.ChangedFromBaseline = r.BaselinePreview != r.Preview;
        }
      }
      out.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace

Result<ExplainResult> Explain(const ctx::Context& ctx, const kitsource::Source& source,
                              const kitsource::KitID& id, const std::vector<Option>& opts) {
  if (Error e = id.Validate()) return Errorf("kitloader: {}", e);
  ZV_ASSIGN_OR_RETURN(options o, ResolveOptions(opts));
  ZV_ASSIGN_OR_RETURN(std::vector<rawKit> chain, BuildChain(ctx, source, id));
  Accumulator acc;
  ZV_ASSIGN_OR_RETURN(Kit kit, Accumulate(chain, &acc));
  ExplainResult res;
  res.baseline = acc.Baseline();
  if (!o.userOverridesDir.empty()) {
    io::Writer* warn = o.warnWriter ? o.warnWriter : &io::Stderr();
    ZV_ASSIGN_OR_RETURN(
        std::optional<Kit> over,
        ApplyUserOverrides(ctx, kit, id.str(), o.userOverridesDir, warn, o.allowExternalOverrides));
    // An empty result means no override took effect, so the chain's own records stand.
    if (over) {
      // Must run before the move below, because it reads the overridden kit.
      res.Records =
          Rebuild(acc, kit, *over, id.str(), UserOverridePath(o.userOverridesDir, id.str()));
      res.Kit = std::move(*over);
      return res;
    }
  }
  res.Records = acc.Ordered();
  res.Kit = std::move(kit);
  return res;
}

}  // namespace zv::kitloader
