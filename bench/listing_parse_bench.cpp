// The CPU a full listing costs the application once its pages have arrived: 100,000 items of one
// album in pages of 500 with every extra the run asks for, read as a tree of each page (the
// JSON parser, then the members) and read straight from the text, side by side.
//
//   listing_parse_bench [--items N] [--pages DIR] [--rounds R]
//
// --rounds 0 only saves the pages (to DIR), for a later invocation (of another build) to read.
//
// The pages come from tessary-sim, re-encoded as Flickr's own answers are (every "/" as "\/",
// every character outside ASCII as "\u" escapes), and are saved under DIR (a temporary folder
// unless given). A DIR that already holds pages is read as it is, without a sim. Both readers
// must give the same pages; the benchmark says so when they do not.

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "backup_rig.hpp"
#include "download/listing.hpp"
#include "download/resolve.hpp"
#include "support/sim.hpp"
#include "util/files.hpp"

using namespace tessary;
namespace fs = std::filesystem;

namespace {

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Flickr's own encoding of an answer the sim wrote.
std::string as_flickr_writes(std::string_view text) {
  const std::string ascii = Json::parse(text).dump(-1, ' ', true);
  std::string out;
  out.reserve(ascii.size() + ascii.size() / 16);
  for (char c : ascii) {
    if (c == '/') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

fs::path page_path(const fs::path& dir, size_t n) {
  char name[32];
  std::snprintf(name, sizeof name, "page-%03zu.json", n);
  return dir / name;
}

// Saves the pages of the sim's biggest set that hold its first `items` items (all of them when it
// holds fewer; the set is about half of the library).
bool save_pages(const fs::path& dir, uint64_t items) {
  tessary::testing::Sim sim({"--items", std::to_string(items * 2 + items / 5)});
  bench::Rig rig(sim.base(), sim.admin_token());
  const Json set = bench::member_set(sim.admin_get("catalogue"), "me", "big");
  fs::create_directories(dir);
  const uint64_t pages = (std::min(items, bench::set_size(set)) + 499) / 500;
  for (uint64_t page = 1; page <= pages; ++page) {
    std::string text;
    auto st =
        rig.app.service->call_reading(rig.session(), "flickr.photosets.getPhotos",
                                      {{"photoset_id", set["id"]},
                                       {"page", std::to_string(page)},
                                       {"per_page", "500"},
                                       {"extras", download::kListingExtras}},
                                      [&](std::string_view body) -> Result<flickr::AnswerHead> {
                                        text = as_flickr_writes(body);
                                        return flickr::AnswerHead{};
                                      });
    if (!st) {
      std::fprintf(stderr, "page %llu: %s\n", static_cast<unsigned long long>(page),
                   st.error().c_str());
      return false;
    }
    if (!files::write_whole(page_path(dir, page), text)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t items = 100000;
  int rounds = 3;
  std::string pages_dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--items") items = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--pages") pages_dir = argv[i + 1];
    if (flag == "--rounds") rounds = std::atoi(argv[i + 1]);
  }
  tessary::testing::TempDir scratch;
  const fs::path dir = pages_dir.empty() ? scratch.path() / "pages" : fs::path(pages_dir);
  if (!fs::exists(page_path(dir, 1)) && !save_pages(dir, items)) return 1;
  if (rounds <= 0) return 0;

  std::vector<std::string> texts;
  size_t bytes = 0;
  for (size_t n = 1; fs::exists(page_path(dir, n)); ++n) {
    auto text = files::read_whole(page_path(dir, n));
    if (!text) return 1;
    bytes += text->size();
    texts.push_back(std::move(*text));
  }

  // Both readers, pages into the run's tasks, as the run takes them.
  auto tasks_of = [](download::ListingPage page) {
    std::vector<download::Task> tasks;
    const std::string owner = page.owner.value_or("");
    for (auto& e : page.entries)
      tasks.push_back(download::Task{e.id.value_or(""), e.title.value_or(""), "folder", 0,
                                     download::listed_sizes(e), download::listed_meta(e, owner)});
    return tasks;
  };
  size_t listed = 0, differing = 0;
  std::vector<double> tree_s, text_s;
  for (int r = 0; r < rounds; ++r) {
    std::vector<download::ListingPage> by_tree, by_text;
    double start = cpu_seconds();
    listed = 0;
    for (const auto& text : texts) {
      auto page = download::listing_page(*jsonu::parse(text), "photoset");
      listed += tasks_of(page).size();
      if (r == 0) by_tree.push_back(std::move(page));
    }
    tree_s.push_back(cpu_seconds() - start);
    start = cpu_seconds();
    for (const auto& text : texts) {
      auto page = download::read_listing_text(text, "photoset");
      if (!page) return 1;
      (void)tasks_of(*page);
      if (r == 0) by_text.push_back(std::move(*page));
    }
    text_s.push_back(cpu_seconds() - start);
    for (size_t i = 0; i < by_tree.size(); ++i) differing += by_tree[i] == by_text[i] ? 0 : 1;
  }
  std::printf("pages                 %zu pages, %zu items with every extra, %.1f MB\n",
              texts.size(), listed, static_cast<double>(bytes) / 1e6);
  std::printf("tree of each page     median/%d %.3f s CPU\n", rounds, bench::median(tree_s));
  std::printf("straight from text    median/%d %.3f s CPU\n", rounds, bench::median(text_s));
  std::printf("pages read alike      %s\n", differing == 0 ? "yes" : "NO");
  return differing == 0 ? 0 : 1;
}
