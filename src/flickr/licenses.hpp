#pragma once
// Flickr's licence names, by licence id. Read once per search and once per backup run of other
// people's photos.

#include <cstdint>
#include <map>
#include <string>

#include "flickr/relay_client.hpp"
#include "keychain/session.hpp"

namespace tessary::flickr {

using LicenseMap = std::map<uint32_t, std::string>;

// "flickr.photos.licenses.getInfo" as a map. Never fails: a failed call gives an empty map, and
// entries without a readable id or a string name are skipped (a later id replaces an earlier
// one). Runs on the caller's thread.
LicenseMap license_map(RelayClient& client, const keychain::Session& session);

// The licence's name, or "license " followed by the id when the map has none.
std::string license_name(const LicenseMap& licenses, uint32_t id);

}  // namespace tessary::flickr
