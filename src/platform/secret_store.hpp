/*
 * Declares a credential store that holds no state of its own: each call names its item by service
 * and account, so no call has to come before another.
 */
#pragma once

#include "platform/credentials.hpp"

namespace tessary::platform {

// The desktop's Secret Service (gnome-keyring, KWallet) through libsecret.
class SecretServiceStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> read(const std::string& service,
                                          const std::string& account) override;
  Status write(const std::string& service, const std::string& account,
               const std::string& secret) override;
  Status remove(const std::string& service, const std::string& account) override;
};

}  // namespace tessary::platform
