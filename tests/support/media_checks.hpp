#pragma once
// Checks of what a backup left on disk against what tessary-sim served: file digests from an
// independent program, the files below a folder, and the sim's record of the media it answered.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/sim.hpp"
#include "util/json.hpp"

namespace tessary::testing {

// Runs a program (no shell) and answers what it printed on standard output.
std::string capture(const std::vector<std::string>& argv);

// SHA-256 of a file as `sha256sum` computes it (lower-case hex).
std::string sha256_of(const std::filesystem::path& p);

// Regular files below a folder, sorted; none when it cannot be read.
std::vector<std::filesystem::path> files_under(const std::filesystem::path& root);

// The photo id in a media path of the sim ("/server/ID_secret_x.jpg", "/photos/who/ID/play/...").
std::string photo_of_media_path(const std::string& path);

// Photo id to the path of its last complete (fault-free, status 200) media answer.
std::map<std::string, std::string> served_media(const Sim& sim);

// The sim's description of one of its media paths: "path", "size", "sha256", "content_type".
Json sim_media(const Sim& sim, const std::string& media_path);

// The sim's SHA-256 of one of its media paths.
std::string sim_sha(const Sim& sim, const std::string& media_path);

}  // namespace tessary::testing
