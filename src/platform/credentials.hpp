#pragma once
// The per-user credential store: one secret item per (service, account) pair.

#include <optional>
#include <string>

#include "util/result.hpp"

namespace tessary::platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The item's secret, or nothing when no such item exists. Errors are the store's descriptions.
  virtual Result<std::optional<std::string>> read(const std::string& service,
                                                  const std::string& account) = 0;
  // Creates the item or replaces its secret.
  virtual Status write(const std::string& service, const std::string& account,
                       const std::string& secret) = 0;
  // Deletes the item; a missing item counts as success.
  virtual Status remove(const std::string& service, const std::string& account) = 0;
};

}  // namespace tessary::platform
