// The setup adapter ids the step table reports, fixed for one test and put
// back when the object goes away.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "state/config/steps.h"

namespace zv::testing {

class RegisteredAdapters {
 public:
  explicit RegisteredAdapters(std::vector<std::string> ids) {
    config::SetRegisteredAdapterIDsSource([ids = std::move(ids)] { return ids; });
  }
  ~RegisteredAdapters() { config::SetRegisteredAdapterIDsSource(nullptr); }
  RegisteredAdapters(const RegisteredAdapters&) = delete;
  RegisteredAdapters& operator=(const RegisteredAdapters&) = delete;
};

}  // namespace zv::testing
