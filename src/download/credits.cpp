#include "download/credits.hpp"

#include <system_error>

#include "util/files.hpp"
#include "util/log.hpp"

namespace tessary::download {

std::string csv_field(std::string_view value) {
  // A carriage return is quoted too: unquoted, every CSV reader would break the row there.
  if (value.find_first_of(",\"\n\r") == std::string_view::npos) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

void append_credits(const std::filesystem::path& folder_path, const std::vector<CreditRow>& rows) {
  if (rows.empty()) return;
  const auto path = folder_path / kCreditsFileName;
  std::error_code ec;
  // Only a file is continued: anything else at the name (a link, which is never followed here)
  // is replaced by a new file.
  const bool exists = std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec));
  std::string out;
  if (exists) {
    // An existing file is kept as it is, whoever wrote it; the new rows go after its last byte.
    auto old = files::read_whole(path, files::Links::kRefuse);
    if (!old) {
      logu::failed("credits", "could not read " + path.string(), old.error());
      return;
    }
    out = std::move(*old);
  } else {
    out =
        "\xEF\xBB\xBF"
        "file,author,license,source\n";
  }
  for (const auto& r : rows) {
    out += csv_field(r.file) + "," + csv_field(r.author) + "," + csv_field(r.license) + "," +
           csv_field(r.source) + "\n";
  }
  // Old content plus the new rows, through a temporary file and a rename: a crash never leaves
  // a half-written row behind. A failure loses this folder's rows only.
  logu::if_failed(files::write_replace(path, out, files::Durability::kForReaders), "credits",
                  "could not write " + path.string());
}

}  // namespace tessary::download
