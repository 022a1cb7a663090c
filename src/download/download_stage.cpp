#include "download/download_stage.hpp"

#include <filesystem>
#include <map>
#include <semaphore>

namespace tessary::download {

void download_stage(const std::vector<Resolved>& ready, platform::HttpClient& http,
                    const std::atomic<bool>& cancel, platform::Sleeper& sleeper, const Post& post,
                    const std::function<void(size_t, DlResult)>& done) {
  // One photo in two albums whose titles sanitise alike has one file name in their shared
  // folder; two downloads must not stream into one ".part" file at the same time, so each shared
  // name has a turn that an item holds from its request to its rename (the later one replaces
  // the earlier file, as it would in a later chunk). A semaphore, because the rename happens on
  // another thread than the request.
  std::map<std::filesystem::path, int> uses;
  for (const auto& r : ready) ++uses[r.temp_path];
  std::map<std::filesystem::path, std::binary_semaphore> turns;
  for (const auto& [path, count] : uses) {
    if (count > 1) turns.try_emplace(path, 1);
  }
  auto turn_of = [&](size_t i) -> std::binary_semaphore* {
    auto turn = turns.find(ready[i].temp_path);
    return turn == turns.end() ? nullptr : &turn->second;
  };
  drive_bounded_then<DlResult, FetchedFile>(
      ready.size(), kStageLimit, post,
      [&](size_t i) {
        std::binary_semaphore* turn = turn_of(i);
        if (turn != nullptr) turn->acquire();
        Fetched fetched = fetch_one(ready[i], http, cancel, sleeper);
        // An item that ended here renames nothing: its turn ends now.
        if (turn != nullptr && std::holds_alternative<DlResult>(fetched)) turn->release();
        return fetched;
      },
      [&](size_t i, FetchedFile file) {
        DlResult result = finish_one(ready[i], std::move(file));
        if (std::binary_semaphore* turn = turn_of(i)) turn->release();
        return result;
      },
      [&](size_t i, DlResult result) { done(i, std::move(result)); });
}

}  // namespace tessary::download
