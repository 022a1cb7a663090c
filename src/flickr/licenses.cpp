/*
 * Fetches the licence list into a map once, so that names can then be looked up by id without
 * another call.
 */
#include "flickr/licenses.hpp"

#include "flickr/count.hpp"

namespace tessary::flickr {

LicenseMap license_map(RelayClient& client, const keychain::Session& session) {
  LicenseMap map;
  auto answer = client.call(session, "flickr.photos.licenses.getInfo", Json::object());
  // An empty map is still usable: license_name then answers "license 4" for id 4.
  if (!answer) return map;
  const Json* list = jsonu::at(*answer, "/licenses/license");
  if (list == nullptr || !list->is_array()) return map;
  for (const Json& entry : *list) {
    const Json* id_value = jsonu::member(entry, "id");
    if (id_value == nullptr) continue;
    // The id may arrive as a number or a string: 4 and "4" reach the same key.
    const std::optional<uint32_t> id = as_u32(*id_value);
    auto name = jsonu::member_str(entry, "name");
    if (id.has_value() && name) map.insert_or_assign(id.value(), std::move(*name));
  }
  return map;
}

std::string license_name(const LicenseMap& licenses, uint32_t id) {
  auto it = licenses.find(id);
  if (it != licenses.end()) return it->second;
  return "license " + std::to_string(id);
}

}  // namespace tessary::flickr
