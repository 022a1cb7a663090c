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
  Consent c;
  if (const Json* v = jsonu::member(*json, "tos_version"); v != nullptr && !v->is_null()) {
    if (!v->is_string()) return {};
    c.tos_version = v->get<std::string>();
  }
  if (const Json* v = jsonu::member(*json, "accepted_at"); v != nullptr && !v->is_null()) {
    if (v->is_number_unsigned()) {
      if (v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return {};
      c.accepted_at = static_cast<int64_t>(v->get<uint64_t>());
    } else if (v->is_number_integer()) {
      c.accepted_at = v->get<int64_t>();
    } else {
      return {};
    }
  }
  return c;
}

Status save(const platform::ConfigDir& config, const Consent& c) {
  auto path = config.file(kFile);
  if (!path) return err(path.error());
  OrderedJson j = OrderedJson::object();
  j["tos_version"] = c.tos_version ? OrderedJson(*c.tos_version) : OrderedJson(nullptr);
  j["accepted_at"] = c.accepted_at ? OrderedJson(*c.accepted_at) : OrderedJson(nullptr);
  return files::write_replace(*path, jsonu::dump_pretty(j));
}

Status accept(const platform::ConfigDir& config, const std::string& version, int64_t now) {
  return save(config, Consent{version, now < 0 ? 0 : now});
}

}  // namespace tessary::consent
