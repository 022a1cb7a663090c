#pragma once
// A backup of the signed-in member's own albums driven through tessary-headless against
// tessary-sim, and the check that it saved exactly what the sim served.

#include <filesystem>
#include <string>
#include <vector>

#include "support/headless_client.hpp"
#include "support/sim.hpp"
#include "util/json.hpp"

namespace tessary::testing {

// The catalogue's set of member "me" with this tag; null when there is none.
Json own_set(const Sim& sim, const std::string& tag);

// A set of the catalogue as a request's album, with the photo and video counts the album list
// gives (what a run's album lines and unchanged-album check go by).
Json sized_album(const Json& set);

// Backs up the sets of "me" with these tags at size Original into `dest` and waits for the last
// progress event, which it answers (null when none came). The client must be listening.
Json back_up_own_sets(HeadlessClient& h, const Sim& sim, const std::vector<std::string>& tags,
                      const std::filesystem::path& dest);

// Every file of the folder's manifest has the digest of the media the sim served for it.
void expect_byte_identical(const Sim& sim, const std::filesystem::path& folder);

}  // namespace tessary::testing
