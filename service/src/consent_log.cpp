/*
 * Keeps acceptances as database rows: record() inserts one for each call, and all() loads the
 * whole table into memory.
 */
#include "service/consent_log.hpp"

namespace tessary::service {

Status ConsentLog::record(const std::string& user, const std::string& version, int64_t now) {
  auto r = db_.query("INSERT INTO consents (user_nsid, version, accepted_at) VALUES ($1, $2, $3)",
                     {user, version, now});
  if (!r) return r.failure();
  return {};
}

Result<std::vector<Consent>> ConsentLog::all() {
  auto rows =
      db_.query("SELECT user_nsid, version, accepted_at FROM consents ORDER BY accepted_at");
  if (!rows) return rows.failure();
  std::vector<Consent> out;
  // A null user or version becomes an empty string, so the row is still listed.
  for (const auto& r : *rows) out.push_back({r[0].value_or(""), r[1].value_or(""), as_int(r[2])});
  return out;
}

}  // namespace tessary::service
