// The terms acceptances the application reports: who accepted which version, when. Appended to,
// never changed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/db.hpp"
#include "util/result.hpp"

namespace tessary::service {

struct Consent {
  std::string user;
  std::string version;
  int64_t at = 0;
};

class ConsentLog {
 public:
  // `db` outlives the log and holds the schema's consents table.
  explicit ConsentLog(Db& db) : db_(db) {}

  Status record(const std::string& user, const std::string& version, int64_t now);
  // Every acceptance, in the order they were recorded.
  Result<std::vector<Consent>> all();

 private:
  Db& db_;
};

}  // namespace tessary::service
