// Kill and resume: tessary-headless runs a large backup against tessary-sim and is killed with
// SIGKILL at random moments, 20 times; each new process signs in from the keyring, reads the
// pending job and starts it again. After a last run that is left to finish, every item must be
// on disk exactly once, complete and byte-identical to what the sim serves, every manifest must
// be valid and name every saved item, and no partial file may sit under a final name.
//
// The session lives in the keyring, so run it inside a desktop session:
//   scripts/with-desktop build/<dir>/kill_resume_soak_bench [--kills N] [--seed S]
//                                                          [--max-delay-ms MS] [--media-kbps K]

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "backup_rig.hpp"
#include "download/manifest.hpp"
#include "download/naming.hpp"
#include "download/resolve.hpp"
#include "download/run.hpp"
#include "support/media_checks.hpp"
#include "support/sim.hpp"

using namespace tessary;
namespace fs = std::filesystem;

namespace {

// One tessary-headless process.
class Headless {
 public:
  // The first line printed by the process carries its port and token: from ":4321/?token=abc", q
  // marks the slash, the token starts 8 characters later, and the last colon before q leads to
  // 4321, where stoi stops at the slash. Without that marker port_ stays 0 and up() is false.
  Headless(const fs::path& config, const std::string& service, const fs::path& browser)
      : process_({TESSARY_HEADLESS_BIN, "--config-dir", config.string(), "--service-url", service,
                  "--open-with", browser.string()}) {
    const std::string& line = process_.first_line();
    auto q = line.find("/?token=");
    if (q == std::string::npos) return;
    token_ = line.substr(q + 8);
    port_ = std::stoi(line.substr(line.rfind(':', q) + 1));
  }
  bool up() const { return port_ != 0; }
  // {"ok": ...}, {"err": ...}, or null when the process went away before answering.
  Json invoke(const std::string& name, const Json& args = Json::object()) {
    httplib::Client c("127.0.0.1", port_);
    // An hour, because download_albums holds its answer back until the run ends.
    c.set_read_timeout(3600, 0);
    auto r = c.Post(("/invoke/" + name).c_str(), {{"Authorization", "Bearer " + token_}},
                    args.dump(), "application/json");
    if (!r) return nullptr;
    // Parsing without exceptions: a body that is not valid JSON gives a discarded value instead of
    // a throw in the calling thread.
    return Json::parse(r->body, nullptr, false);
  }
  // SIGKILL cannot be caught, so the process gets no chance to flush, rename or tidy up.
  void kill_now() { ::kill(process_.pid(), SIGKILL); }

 private:
  tessary::testing::ChildProcess process_;
  std::string token_;
  int port_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int kills = 20;
  // The same seed repeats the same series of delays, though what a kill interrupts still depends
  // on timing.
  unsigned seed = 2024;
  int max_delay_ms = 4000;
  int media_kbps = 2048;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--kills") kills = std::atoi(argv[i + 1]);
    if (flag == "--seed") seed = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    if (flag == "--max-delay-ms") max_delay_ms = std::atoi(argv[i + 1]);
    if (flag == "--media-kbps") media_kbps = std::atoi(argv[i + 1]);
  }
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    std::fprintf(stderr,
                 "needs a desktop session with a keyring: run it through scripts/with-desktop\n");
    return 2;
  }

  tessary::testing::Sim sim({"--items", "1000", "--original-kb", "1024", "--video-kb", "4096",
                             "--media-kbps", std::to_string(media_kbps)});
  tessary::testing::TempDir dir;
  const fs::path config = dir.path() / "config";
  const fs::path dest = dir.path() / "backup";
  const fs::path browser = dir.path() / "browser.sh";
  // Stands in for the browser at sign-in: it fetches the address it is given, follows redirects
  // and drops the page. The temporary stream closes at the end of the statement, so the script is
  // complete before it is made executable.
  std::ofstream(browser) << "#!/bin/sh\nexec curl -s -L -o /dev/null \"$1\"\n";
  fs::permissions(browser, fs::perms::owner_all);

  Json catalogue = sim.admin_get("catalogue");
  Json albums = Json::array();
  for (const char* tag : {"big", "videos", "png", "exif"})
    albums.push_back(bench::album_of(bench::member_set(catalogue, "me", tag)));
  Json request{{"albums", albums}, {"size", "Original"}, {"dest_dir", dest.string()}};

  std::mt19937 rng(seed);
  // The distribution needs its lower bound to be no greater than its upper, so --max-delay-ms must
  // be at least 100.
  std::uniform_int_distribution<int> delay(100, max_delay_ms);
  int killed = 0, finished_early = 0;
  auto started = std::chrono::steady_clock::now();
  for (int k = 0; k < kills; ++k) {
    Headless h(config, sim.base(), browser);
    if (!h.up()) {
      std::fprintf(stderr, "tessary-headless did not start\n");
      return 1;
    }
    // Only the first round logs in; later ones depend on the session that round left behind.
    Json session = h.invoke(k == 0 ? "login" : "restore_session");
    if (!session.contains("ok") || session["ok"].is_null()) {
      std::fprintf(stderr, "not signed in: %s\n", session.dump().c_str());
      return 1;
    }
    // The first round has no pending job yet, so the request is wrapped in the same "ok" shape
    // that get_pending_job answers with, and the thread below reads both alike.
    Json job = k == 0 ? Json{{"ok", request}} : h.invoke("get_pending_job");
    if (job["ok"].is_null()) break;  // an earlier run got to its end
    // Atomic because the run thread sets it while this one reads it.
    std::atomic<bool> answered{false};
    Json answer;
    std::thread run([&] {
      answer = h.invoke("download_albums", {{"req", job["ok"]}});
      answered = true;
    });
    int wait_ms = delay(rng);
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    // Must be read before the kill: killing the process makes the pending invoke return, which
    // sets answered too, and every round would then look finished.
    bool done_before = answered.load();
    h.kill_now();
    // The thread uses h, job and answer by reference, so it has to end before this round's scope
    // does. The kill breaks its connection, which lets it return.
    run.join();
    if (done_before) {
      ++finished_early;
    } else {
      ++killed;
    }
    size_t on_disk = 0;
    // Adds 1 for each file that is not a .part, sidecars and manifests included, so this shows
    // progress and not the number of items.
    for (const auto& p : tessary::testing::files_under(dest)) on_disk += p.extension() != ".part";
    std::printf("kill %2d after %4d ms%s: %zu files on disk\n", k + 1, wait_ms,
                done_before ? " (the run had ended)" : "", on_disk);
    std::fflush(stdout);
  }

  // The last resume is left to finish.
  {
    Headless h(config, sim.base(), browser);
    h.invoke("restore_session");
    Json job = h.invoke("get_pending_job");
    if (!job["ok"].is_null()) {
      Json answer = h.invoke("download_albums", {{"req", job["ok"]}});
      std::printf("last run answered %s\n", answer.dump().c_str());
    }
    std::printf("pending job after the last run: %s\n", h.invoke("get_pending_job").dump().c_str());
  }
  double total_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  // What should be on disk: every listed item under the name the run gives it.
  bench::Rig rig(sim.base(), sim.admin_token());
  auto session = rig.session();
  // Lists through the rig's own app in this process, so the check needs no headless process
  // running.
  download::FlickrCall call = [&](const std::string& method, const Json& params) {
    return rig.app.service->call(session, method, params);
  };
  auto req = download::read_request(request);
  auto tasks = download::build_tasks(*req, session.username, call);
  if (!tasks) {
    std::fprintf(stderr, "listing failed: %s\n", tasks.error().c_str());
    return 1;
  }
  flickr::LicenseMap no_licences;
  download::Manifests no_manifests;
  // A folder this program never creates, along with empty manifests, keeps what the soak left on
  // disk out of the expected names. Only the file name of the result is used; the folder is
  // rebuilt from dest below.
  download::ResolveContext ctx{.dest_dir = dir.path() / "nowhere",
                               .size = "Original",
                               .licenses = &no_licences,
                               .manifests = &no_manifests,
                               .call = call};
  std::map<fs::path, std::set<std::string>> expected_by_folder;
  // The closing manifests as written (not counting a journal left beside them).
  std::map<fs::path, download::Manifest> closing;
  size_t complete = 0, missing = 0, differing = 0, unresolved = 0, named = 0, unnamed = 0;
  for (const auto& t : *tasks) {
    auto r = download::resolve(t, ctx);
    if (!r || !std::holds_alternative<download::Resolved>(*r)) {
      ++unresolved;
      continue;
    }
    const auto& resolved = std::get<download::Resolved>(*r);
    fs::path folder = download::folder_path(dest, t.folder);
    std::string file = resolved.final_path.filename().string();
    expected_by_folder[folder].insert(file);
    // A missing item skips the manifest and hash checks, so it is counted once, as missing.
    if (!fs::exists(folder / file)) {
      ++missing;
      continue;
    }
    if (!closing.count(folder)) {
      auto text = tessary::testing::read_file(folder / download::kManifestFileName);
      // An unreadable manifest becomes an empty one, so every item found in that folder counts as
      // unnamed.
      closing[folder] = download::parse_manifest(text).value_or(download::Manifest{});
    }
    const auto& photos = closing[folder].photos;
    // The id alone is not enough: an entry that names another file also counts as unnamed.
    if (auto e = photos.find(t.id); e != photos.end() && e->second.file == file) {
      ++named;
    } else {
      ++unnamed;
      std::printf("NOT IN THE MANIFEST %s\n", (folder / file).c_str());
    }
    const std::string& url = resolved.source;
    std::string path = url.substr(url.find('/', url.find("//") + 2));
    if (tessary::testing::sha256_of(folder / file) == tessary::testing::sim_sha(sim, path)) {
      ++complete;
    } else {
      ++differing;
      std::printf("DIFFERS %s\n", (folder / file).c_str());
    }
  }
  // Exactly once: no media file besides the expected ones, no partial file left anywhere.
  size_t extra = 0, parts = 0, manifests = 0, bad_manifests = 0, journals = 0;
  for (const auto& p : tessary::testing::files_under(dest)) {
    std::string name = p.filename().string();
    // Dropping the 4 characters of ".xmp" gives the owner's name: "a.jpg.xmp" belongs to "a.jpg".
    const std::string sidecar_of =
        p.extension() == ".xmp" ? name.substr(0, name.size() - 4) : std::string();
    if (p.extension() == ".part") {
      ++parts;
    } else if (name == download::kJournalFileName) {
      // Indexing a folder that no item was expected in adds an empty set, so a sidecar there
      // matches nothing and falls through to the later branches.
      ++journals;
    } else if (!sidecar_of.empty() && expected_by_folder[p.parent_path()].count(sidecar_of)) {
      // the sidecar of an expected file
    } else if (name == download::kManifestFileName) {
      ++manifests;
      auto text = tessary::testing::read_file(p);
      // Counted as invalid if either the manifest reader or the plain JSON parser rejects it.
      if (!download::parse_manifest(text) || !jsonu::parse(text)) ++bad_manifests;
    } else if (!(name.rfind("Tessary-", 0) == 0 && p.extension() == ".txt") &&
               expected_by_folder[p.parent_path()].count(name) == 0) {
      // A second copy of an item under another name ends up here, which is how saving something
      // twice is noticed.
      ++extra;
      std::printf("UNEXPECTED %s\n", p.c_str());
    }
  }
  std::printf("kills                 %d (plus %d rounds in which the run had already ended)\n",
              killed, finished_early);
  std::printf("wall time             %.1f s for all runs\n", total_s);
  std::printf("items listed          %zu (%zu without a downloadable size)\n", tasks->size(),
              unresolved);
  std::printf("complete, identical   %zu\n", complete);
  std::printf("missing               %zu\n", missing);
  std::printf("differing             %zu\n", differing);
  std::printf("unexpected files      %zu\n", extra);
  std::printf(".part files left      %zu\n", parts);
  std::printf("manifests             %zu, invalid %zu\n", manifests, bad_manifests);
  std::printf("saved and named       %zu in the closing manifests, %zu not named\n", named,
              unnamed);
  std::printf("journals left         %zu\n", journals);
  // The sum makes sure each listed item is accounted for: with 1000 listed and 3 unresolved, 997
  // must be complete. Unresolved items do not fail the verdict by themselves.
  bool ok = missing == 0 && differing == 0 && extra == 0 && parts == 0 && bad_manifests == 0 &&
            unnamed == 0 && journals == 0 && complete + unresolved == tasks->size();
  std::printf("verdict               %s\n",
              ok ? "every item exactly once, complete and identical" : "FAILED");
  return ok ? 0 : 1;
}
