/*
 * Set and Unset record a variable's earlier value through Save before they change it, and the
 * destructor puts each recorded variable back.
 */
#include "support/scoped_env.h"

#include <cstdlib>

namespace zv::testing {

ScopedEnv::~ScopedEnv() {
  for (auto& [name, value] : saved_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

void ScopedEnv::Set(const std::string& name, const std::string& value) {
  Save(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::Unset(const std::string& name) {
  Save(name);
  ::unsetenv(name.c_str());
}

void ScopedEnv::Save(const std::string& name) {
  // Only the first change counts; a later one would record the test's own value.
  if (saved_.count(name)) return;
  const char* v = std::getenv(name.c_str());
  saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace zv::testing
