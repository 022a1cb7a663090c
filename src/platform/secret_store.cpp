/*
 * Keeps credentials in the desktop's secret service, each found by its service and account. Read,
 * write and remove each make one blocking libsecret call with the shared schema, so a thread that
 * must stay responsive should not make them. Failures pass through take_error, which turns the
 * GError into the program's own error.
 */
#include "platform/secret_store.hpp"

#include <libsecret/secret.h>

#include <string>

#include "build_config.hpp"

namespace tessary::platform {

namespace {

// Items are found by these two attributes, the same pair on every platform; the schema's name is
// only a label (the lookups do not match on it).
const SecretSchema* schema() {
  // The schema holds a pointer into this string, so the string is static as well and is built
  // first.
  static const std::string kName = std::string(build::kAppId) + ".Credential";
  static const SecretSchema kSchema = {kName.c_str(),
                                       SECRET_SCHEMA_DONT_MATCH_NAME,
                                       {
                                           {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       },
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return &kSchema;
}

// Takes over `error`: the message is copied before the GError is freed, so the caller must not
// touch it afterwards.
Error take_error(GError* error) {
  std::string message = error != nullptr ? error->message : "secret service failure";
  if (error != nullptr) g_error_free(error);
  return err(message);
}

}  // namespace

Result<std::optional<std::string>> SecretServiceStore::read(const std::string& service,
                                                            const std::string& account) {
  GError* error = nullptr;
  // The attributes are a variable argument list of name and value pairs; the closing nullptr ends
  // it and must stay.
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(),
                                              "account", account.c_str(), nullptr);
  // Checked before the result, because a null secret alone means that no such item exists, which
  // is an empty optional and not a failure.
  if (error != nullptr) return take_error(error);
  if (secret == nullptr) return std::optional<std::string>{};
  std::string value(secret);
  // libsecret's own release function overwrites the text before freeing it, which g_free would not
  // do.
  secret_password_free(secret);
  return std::optional<std::string>{std::move(value)};
}

Status SecretServiceStore::write(const std::string& service, const std::string& account,
                                 const std::string& secret) {
  GError* error = nullptr;
  std::string label = "Tessary (" + account + ")";
  // An item with the same service and account is replaced, so writing again updates the secret.
  // The label is only for display and plays no part in lookups.
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                           secret.c_str(), nullptr, &error, "service",
                                           service.c_str(), "account", account.c_str(), nullptr);
  if (!ok || error != nullptr) return take_error(error);
  return {};
}

Status SecretServiceStore::remove(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  // FALSE without an error means there was nothing to delete, which counts as success.
  secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                             account.c_str(), nullptr);
  if (error != nullptr) return take_error(error);
  return {};
}

}  // namespace tessary::platform
