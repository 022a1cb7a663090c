#include "settings/consent.hpp"

#include "util/files.hpp"
#include "util/json.hpp"

namespace tessary::consent {

Consent load(const platform::ConfigDir& config) {
  auto path = config.file(kFile);
  if (!path) return {};
  auto text = files::read_whole(*path);
  if (!text) return {};
  auto json = jsonu::parse(*text);
  if (!json || !json->is_object()) return {};
  // Any member of the wrong type spoils the whole file.
  jsonu::Fields f(*json);
  auto version = f.nullable_string("tos_version");
  auto at = f.nullable_i64("accepted_at");
  if (!version || !at) return {};
  return Consent{std::move(version).value(), *at};
}

Status save(const platform::ConfigDir& config, const Consent& c) {
  auto path = config.file(kFile);
  if (!path) return path.failure();
  OrderedJson j = OrderedJson::object();
  j["tos_version"] = c.tos_version ? OrderedJson(*c.tos_version) : OrderedJson(nullptr);
  j["accepted_at"] = c.accepted_at ? OrderedJson(*c.accepted_at) : OrderedJson(nullptr);
  return files::write_replace(*path, jsonu::dump_pretty(j), files::Durability::kForReaders);
}

Status accept(const platform::ConfigDir& config, const std::string& version, int64_t now) {
  return save(config, Consent{version, now < 0 ? 0 : now});
}

}  // namespace tessary::consent
