/*
 * Answers lookups of environment variables, from the installed overrides first and the process
 * environment after them. Live overrides form a linked list from top through parent_, newest
 * first, and Lookup walks it until one holds an entry for the name. The other readers go through
 * Lookup, so they see overrides as well; Environ alone copies the real environment untouched.
 */
#include "platform/env/env.h"

#include <atomic>
#include <cstdlib>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"

extern char** environ;

namespace zv::env {
namespace {

// The newest override, or null. Read on every lookup; written only by a
// test installing or removing one.
std::atomic<const ScopedOverride*> top{nullptr};

}  // namespace

ScopedOverride::ScopedOverride() : parent_(top.load()) { top.store(this); }

// Puts back the override that was newest at construction, so overrides must be destroyed in
// reverse order of creation.
ScopedOverride::~ScopedOverride() { top.store(parent_); }

ScopedOverride& ScopedOverride::Set(std::string_view name, std::string_view value) {
  values_.insert_or_assign(std::string(name), std::string(value));
  return *this;
}

ScopedOverride& ScopedOverride::Unset(std::string_view name) {
  // An entry without a value is stored, not erased, so Lookup stops here and reports "not set"
  // instead of going on to a parent or getenv.
  values_.insert_or_assign(std::string(name), std::nullopt);
  return *this;
}

const std::optional<std::string>* ScopedOverride::find(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? nullptr : &it->second;
}

std::optional<std::string> Lookup(std::string_view name) {
  for (const ScopedOverride* o = top.load(); o != nullptr; o = o->parent()) {
    if (const std::optional<std::string>* v = o->find(name)) return *v;
  }
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string Get(std::string_view name) { return Lookup(name).value_or(std::string()); }

bool Has(std::string_view name) { return Lookup(name).has_value(); }

std::string Trimmed(std::string_view name) { return std::string(strutil::TrimSpace(Get(name))); }

std::string FirstTrimmed(std::span<const std::string_view> names) {
  for (std::string_view n : names) {
    std::string v = Trimmed(n);
    if (!v.empty()) return v;
  }
  return {};
}

std::string UserHome() { return Get("HOME"); }

std::string TempDir() {
  std::string t = Get("TMPDIR");
  return t.empty() ? std::string("/tmp") : t;
}

std::string ProductHome() {
  std::string zh = Get(kProductHomeVar);
  if (!zh.empty()) return zh;
  std::string home = UserHome();
  if (home.empty()) return {};
  return pathx::Join({home, ".zolvane"});
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace zv::env
