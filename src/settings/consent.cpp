/*
 * Stores and reads back a single acceptance as a JSON object with two members. Loading passes the
 * parsed file through read_consent and falls back to an empty Consent, while saving reports its
 * error. accept builds a fresh Consent and hands it to save, so nothing of an earlier acceptance
 * is merged in.
 */
#include "settings/consent.hpp"

#include "util/json.hpp"
#include "util/saved.hpp"

namespace tessary::consent {
namespace {

Result<Consent> read_consent(const Json& json) {
  if (!json.is_object()) return err("expected an object");
  // Any member of the wrong type spoils the whole file.
  jsonu::Fields f(json);
  auto version = f.nullable_string("tos_version");
  if (!version) return version.failure();
  auto at = f.nullable_i64("accepted_at");
  if (!at) return at.failure();
  return Consent{std::move(version).value(), *at};
}

}  // namespace

Consent load(const platform::ConfigDir& config) {
  auto path = config.file(kFile);
  if (!path) return {};
  return saved::read<Consent>(*path, read_consent).or_nothing().value_or(Consent{});
}

Status save(const platform::ConfigDir& config, const Consent& c) {
  auto path = config.file(kFile);
  if (!path) return path.failure();
  OrderedJson j = OrderedJson::object();
  // Both names are written even when empty: a Consent without a version gives "tos_version": null,
  // not a missing member.
  j["tos_version"] = c.tos_version ? OrderedJson(*c.tos_version) : OrderedJson(nullptr);
  j["accepted_at"] = c.accepted_at ? OrderedJson(*c.accepted_at) : OrderedJson(nullptr);
  return saved::write(*path, j, saved::Layout::kPretty, files::Durability::kForReaders);
}

Status accept(const platform::ConfigDir& config, const std::string& version, int64_t now) {
  return save(config, Consent{version, now < 0 ? 0 : now});
}

}  // namespace tessary::consent
