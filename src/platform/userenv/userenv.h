// The product home and the user environment.
//
// Home is $ZOLVANE_HOME when it is set (it must be absolute), otherwise
// ~/.zolvane. An Env looks up named settings (provider credentials and
// similar) in the process environment and falls back to the .env file in the
// product home, so a user can keep such values in one file.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/result.h"

namespace zv::userenv {

// The product home. Fails with "ZOLVANE_HOME must be an absolute path" for a
// relative or blank value, or when the user's home folder is unknown.
Result<std::string> Home();

// name → value when present.
using Lookup = std::function<std::optional<std::string>(const std::string& name)>;
// The process environment.
Lookup ProcessLookup();

inline constexpr size_t kMaxDotenvBytes = 1048576;

class Env {
 public:
  // An Env over home's .env file (home may be empty: no fallback).
  Env(std::string home, Lookup lookup);

  // The trimmed process value when it is not blank, else the .env value,
  // else empty. The .env file is read at most once, on the first lookup
  // that misses the process environment; an unreadable, oversized,
  // non-regular or malformed file gives no fallback values.
  std::string Get(std::string_view name) const;

 private:
  void Load() const;
  std::string home_;
  Lookup lookup_;
  mutable std::once_flag once_;
  mutable std::map<std::string, std::string, std::less<>> file_;
};

// An Env over home and the process environment.
std::unique_ptr<Env> New(std::string home);
// Get on a possibly absent Env: an absent one answers empty.
std::string Get(const Env* env, std::string_view name);

// The bytes of a regular file of at most 1 MiB, opened without following a
// link and without blocking (a pipe at the name cannot hang the read); no
// value for anything else.
// Formerly readBounded.
std::optional<std::string> ReadBounded(const std::string& path);

}  // namespace zv::userenv
