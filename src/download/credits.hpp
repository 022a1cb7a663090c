#pragma once
// "credits.csv": who made each saved item of someone else, under which licence and where it came
// from, one row per item, appended run after run. Written on the run's task at its end.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::download {

struct CreditRow {
  std::string folder;  // album folder name relative to the destination; not written
  std::string file;    // saved file name inside the folder
  std::string author;
  std::string license;
  std::string source;
  bool operator==(const CreditRow&) const = default;
};

inline constexpr const char* kCreditsFileName = "credits.csv";

// Quoted (with inner quotes doubled) when the value holds a comma, a double quote or a line feed;
// unchanged otherwise.
std::string csv_field(std::string_view value);

// Appends the rows to folder_path/credits.csv, starting a new file with the byte-order mark and
// the header line. Nothing for an empty list; a failure leaves a line on standard error.
void append_credits(const std::filesystem::path& folder_path, const std::vector<CreditRow>& rows);

}  // namespace tessary::download
