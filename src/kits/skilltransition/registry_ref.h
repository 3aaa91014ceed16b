// Registry references ("@publisher/slug[@version][@sha256:<hex>]"): the
// parse that every store-backed skill transition, the personal kits and the
// commands share, and the checks that run before a registry is opened (the
// feature switch, the source name, the reference and its publisher).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "core/skillsource/provider.h"

namespace zv::skilltransition {

inline constexpr std::string_view kVendraSource = "vendra";

struct OpenedVendraRef {
  std::shared_ptr<skillsource::Provider> provider;  // NOLINT(readability-identifier-naming)
  skillsource::Reference ref;  // NOLINT(readability-identifier-naming)
};

// Parses the argument; the refusals quote it as typed.
Result<skillsource::Reference> ParseVendraRef(const std::string& arg);

using ProviderOpenFn = std::function<Result<std::shared_ptr<skillsource::Provider>>()>;

// The feature, the source name, the reference, the publisher, then the
// opener; every refusal before the opener exits 2.
Result<OpenedVendraRef> OpenVendraRef(const ProviderOpenFn& open, const std::string& source,
                                      const std::string& arg);

}  // namespace zv::skilltransition
