// The service's database connection: parameterised statements and exclusive transactions, over
// SQLite (one file, one instance) or PostgreSQL (several instances sharing one database).
// Statements are written once for both: parameters are $1, $2, ... and every value travels as
// text or a 64-bit integer; answers come back as text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/result.hpp"

namespace tessary::service {

using SqlValue = std::variant<std::nullptr_t, int64_t, std::string>;
using SqlRow = std::vector<std::optional<std::string>>;

class Db {
 public:
  virtual ~Db() = default;
  // Runs one statement; the rows it answers (empty for statements without rows).
  virtual Result<std::vector<SqlRow>> query(const std::string& sql,
                                            const std::vector<SqlValue>& params = {}) = 0;
  // Runs `work` inside one transaction that no other writer of the database, in this process
  // or another, overlaps; commits when it succeeds and rolls back when it fails. Safe from any
  // thread: a transaction keeps one connection for itself until it ends.
  virtual Status transaction(const std::function<Status()>& work) = 0;
  // "sqlite" or "postgresql".
  virtual std::string kind() const = 0;
};

// The body of both backends' transaction(): the `begin` statements, `work`, then COMMIT; a
// ROLLBACK when any of them fails. The caller holds its connection's lock.
Status run_in_transaction(Db& db, const std::vector<std::string>& begin,
                          const std::function<Status()>& work);

// Opens the database a configuration names: "sqlite:PATH" (or a bare path), or a PostgreSQL
// connection string ("postgresql://..." or "host=... dbname=..."), served by a pool of up to
// `pool` connections.
Result<std::unique_ptr<Db>> open_database(const std::string& address, int pool = 8);

Result<std::unique_ptr<Db>> open_sqlite(const std::string& path);
Result<std::unique_ptr<Db>> open_postgres(const std::string& conninfo, int pool = 8);

// The integer in a row's column, or `fallback` when it is null or not a number.
int64_t as_int(const std::optional<std::string>& cell, int64_t fallback = 0);

}  // namespace tessary::service
