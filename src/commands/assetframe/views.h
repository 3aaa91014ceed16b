// The result views of the generic asset commands: install and remove
// results, the list and search table (or its empty state), and the detail
// lines of one asset.
#pragma once

#include <cctype>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "base/io/writer.h"
#include "base/json/json.h"
#include "cli/render/envelope.h"
#include "cli/render/renderer.h"
#include "cli/term/theme.h"
#include "kits/kitassets/kitassets.h"

namespace zv::assetframe {

// Draws asset rows as a titled table, or the empty state when there are none.
struct AssetRenderer {
  term::Theme Theme;
  std::string Title;
  std::string RenderList(const std::vector<kitassets::AssetRow>& rows, const std::string& emptyMessage) const;
};

class InstallResultVM : public render::ViewModel {
 public:
  InstallResultVM(kitassets::Ref ref, kitassets::InstallReport report)
      : ref_(std::move(ref)), report_(report) {}
  Result<json::Value> ToJSON() const override;
  Error ToPlain(io::Writer& out) const override;
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override;

 private:
  kitassets::Ref ref_;
  kitassets::InstallReport report_;
};

class RemoveResultVM : public render::ViewModel {
 public:
  explicit RemoveResultVM(kitassets::RemoveResult result) : result_(std::move(result)) {}
  Result<json::Value> ToJSON() const override;
  Error ToPlain(io::Writer& out) const override;
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override;

 private:
  kitassets::RemoveResult result_;
};

// The item's own row, or one made from its reference.
template <typename T>
kitassets::AssetRow RowOf(const T& item) {
  if constexpr (requires { item.AssetRow(); }) {
    return item.AssetRow();
  } else {
    const kitassets::Ref ref = item.Ref();
    return kitassets::AssetRow{ref.Asset, ref.String(), ref.Kit, ""};
  }
}

// "Agents" for "agents"; "Items" when there is no key.
std::string TitleOf(const std::string& jsonKey);

// List and search results.
template <typename T>
class AssetSliceVM : public render::ViewModel {
 public:
  AssetSliceVM(std::vector<T> items, std::string emptyMessage, std::string jsonKey)
      : Items(std::move(items)),
        EmptyMessage(std::move(emptyMessage)),
        JSONKey(std::move(jsonKey)) {}
  Result<json::Value> ToJSON() const override {
    json::Array list;
    for (const T& item : Items) list.push_back(item.JSONValue());
    json::Object data;
    data.Set(JSONKey.empty() ? "items" : JSONKey, json::Value(std::move(list)));
    return render::WrapJSON("assets.list", json::Value(std::move(data))).ToValue();
  }
  Error ToPlain(io::Writer& out) const override { return out.Write(Text(term::NoColorTheme())); }
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override {
    return out.Write(Text(theme));
  }

  std::vector<T> Items;
  std::string EmptyMessage;
  std::string JSONKey;

 private:
  std::string Text(const term::Theme& theme) const {
    std::vector<kitassets::AssetRow> rows;
    for (const T& item : Items) rows.push_back(RowOf(item));
    return AssetRenderer{theme, TitleOf(JSONKey)}.RenderList(rows, EmptyMessage);
  }
};

// Writes each line; the first bold and the rest faint when styled.
Error WriteDetailLines(io::Writer& out, const std::vector<std::string>& lines,
                       const term::Theme* theme);

// One asset.
template <typename T>
class DetailVM : public render::ViewModel {
 public:
  explicit DetailVM(T item) : Item(std::move(item)) {}
  Result<json::Value> ToJSON() const override {
    return render::WrapJSON("assets.show", Item.JSONValue()).ToValue();
  }
  Error ToPlain(io::Writer& out) const override {
    return WriteDetailLines(out, Item.DetailLines(), nullptr);
  }
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override {
    return WriteDetailLines(out, Item.DetailLines(), &theme);
  }

  T Item;
};

}  // namespace zv::assetframe
