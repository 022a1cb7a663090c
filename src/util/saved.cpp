#include "util/saved.hpp"

namespace tessary::saved {

Read<Json> read_json(const std::filesystem::path& path) {
  auto text = files::read_whole(path);
  if (!text) {
    // Told apart after the fact, so that a record that vanishes between a look and the read
    // counts as absent too.
    std::error_code ec;
    const bool absent = !std::filesystem::exists(path, ec) && !ec;
    return Failure{absent ? Failure::Step::kAbsent : Failure::Step::kUnreadable, text.error()};
  }
  auto json = jsonu::parse(*text);
  if (!json) return Failure{Failure::Step::kNotJson, json.error()};
  return std::move(json).value();
}

Status write(const std::filesystem::path& path, const OrderedJson& record, Layout layout,
             files::Durability durability) {
  return files::write_replace(
      path, layout == Layout::kPretty ? jsonu::dump_pretty(record) : jsonu::dump_compact(record),
      durability);
}

}  // namespace tessary::saved
