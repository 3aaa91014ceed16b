// Token counts to an equivalent cost in US dollars, at the public rates of
// the price tables compiled into the program (one per provider). The tables
// are checked strictly when first needed; nothing is fetched or written.
//
//   auto cat = pricing::Default();
//   if (cat.ok())
//     if (const pricing::Table* t = (*cat)->Find("claude")) {
//       auto [usd, ok] = t->Estimate(rows);
//     }
//
// insight/pricing turns token counts into US dollars at the price tables
// compiled into the program (one JSON document per provider, checked strictly
// on first use, the latest as_of per provider kept); model names are
// normalized (case, context tags, version tags, date stamps, points) so
// recorded variants find their row.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/result.h"

namespace zv::pricing {

struct ModelPrice {
  double InputPerMillion = 0, OutputPerMillion = 0, CacheReadPerMillion = 0,
         CacheWritePerMillion = 0;
};

struct Tokens {
  int64_t Input = 0, Output = 0, CacheRead = 0, CacheWrite = 0;
  int64_t Total() const { return Input + Output + CacheRead + CacheWrite; }
};

struct ModelTokens {
  std::string Model;  // as the usage data recorded it
  Tokens tokens;
};

class Table {
 public:
  std::string Provider;
  std::string AsOf;  // YYYY-MM-DD, shown beside costs
  std::string Currency;

  // The price stored under the model's normalized name.
  const ModelPrice* Price(std::string_view model) const;
  // The cost of the rows, and false (with 0) as soon as a row with tokens
  // has no price. Rounded to whole millionths of a dollar.
  std::pair<double, bool> Estimate(const std::vector<ModelTokens>& rows) const;
  // The names (trimmed, as recorded) of the rows with tokens and no price.
  std::vector<std::string> UnpricedModels(const std::vector<ModelTokens>& rows) const;

 private:
  friend Result<Table> Parse(std::string_view name, std::string_view bytes);
  std::map<std::string, ModelPrice, std::less<>> models_;
};

class Catalog {
 public:
  const Table* Find(std::string_view provider) const;

 private:
  friend Result<Catalog> Load(const std::map<std::string, std::string>& files,
                              std::string_view dir);
  std::map<std::string, Table, std::less<>> tables_;
};

// The key a model's price is stored and looked up under: trimmed, lower
// case, without a trailing "[...]" tag, a version after "@" or a trailing
// "-20YYMMDD" date stamp, points turned into hyphens. May be empty.
std::string NormalizeModel(std::string_view model);

// One table file, named "<provider>-<as_of>.json"; unknown keys, a second
// value and out-of-range prices are refused. Messages start "pricing: ".
Result<Table> Parse(std::string_view name, std::string_view bytes);

// Every "<dir>/*.json" of a file set (path to bytes), in name order; per
// provider the table with the latest as_of stays. The first bad file fails
// the whole load.
Result<Catalog> Load(const std::map<std::string, std::string>& files, std::string_view dir);

// The compiled-in catalog, loaded once per process; a failed load fails
// every call the same way.
Result<const Catalog*> Default();

// The compiled-in table files, by path under "data/".
const std::map<std::string, std::string>& CompiledTables();

}  // namespace zv::pricing
