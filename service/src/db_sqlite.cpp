/*
 * Runs the service's statements on a single SQLite connection shared by all threads. A query
 * prepares the statement, binds its parameters, steps through the rows and copies each column out
 * as text, all under one mutex. A transaction holds that same mutex while run_in_transaction sends
 * its statements back through query, so other threads wait until the commit or rollback.
 */
#include <sqlite3.h>

#include <mutex>

#include "service/db.hpp"

namespace tessary::service {

namespace {

class SqliteDb final : public Db {
 public:
  explicit SqliteDb(sqlite3* db) : db_(db) {}
  ~SqliteDb() override { sqlite3_close_v2(db_); }

  Result<std::vector<SqlRow>> query(const std::string& sql,
                                    const std::vector<SqlValue>& params) override {
    std::lock_guard lock(mutex_);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) !=
        SQLITE_OK)
      return err(std::string("database: ") + sqlite3_errmsg(db_));
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(stmt, sqlite3_finalize);
    for (size_t i = 0; i < params.size(); ++i) {
      const std::string name = "$" + std::to_string(i + 1);
      // Looked up by name because SQLite numbers `$` parameters by first appearance: in "a = $2
      // AND b = $1", `$2` has index 1.
      int at = sqlite3_bind_parameter_index(stmt, name.c_str());
      if (at == 0) continue;  // a parameter the statement does not use
      int rc = SQLITE_OK;
      if (const auto* n = std::get_if<int64_t>(&params[i]))
        rc = sqlite3_bind_int64(stmt, at, *n);
      else if (const auto* s = std::get_if<std::string>(&params[i]))
        rc = sqlite3_bind_text(stmt, at, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
      else
        rc = sqlite3_bind_null(stmt, at);
      if (rc != SQLITE_OK) return err(std::string("database: ") + sqlite3_errmsg(db_));
    }
    std::vector<SqlRow> rows;
    for (;;) {
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return err(std::string("database: ") + sqlite3_errmsg(db_));
      SqlRow row;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        if (sqlite3_column_type(stmt, c) == SQLITE_NULL) {
          row.emplace_back(std::nullopt);
        } else {
          // The text is fetched before its length, since the fetch may convert an integer and the
          // byte count must describe the converted form.
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
          row.emplace_back(std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, c))));
        }
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  // BEGIN IMMEDIATE takes the file's write lock at once, so two transactions (also of another
  // process on the same file) never interleave their reads and writes.
  Status transaction(const std::function<Status()>& work) override {
    std::lock_guard lock(mutex_);
    return run_in_transaction(*this, {"BEGIN IMMEDIATE"}, work);
  }

  std::string kind() const override { return "sqlite"; }

 private:
  sqlite3* db_;
  // Recursive, because query() locks it again on the thread that already holds it in
  // transaction().
  std::recursive_mutex mutex_;
};

}  // namespace

Status run_in_transaction(Db& db, const std::vector<std::string>& begin,
                          const std::function<Status()>& work) {
  Status done = [&]() -> Status {
    for (const auto& sql : begin)
      if (auto r = db.query(sql, {}); !r) return r.failure();
    if (Status s = work(); !s) return s;
    if (auto committed = db.query("COMMIT", {}); !committed) return committed.failure();
    return {};
  }();
  // The result is dropped so that the first failure is the one reported; after a failed BEGIN
  // there is nothing to roll back.
  if (!done) (void)db.query("ROLLBACK", {});
  return done;
}

Result<std::unique_ptr<Db>> open_sqlite(const std::string& path) {
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // The message belongs to the handle, so it is copied before the close. A failed open usually
    // still yields a handle that must be closed.
    std::string message = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close_v2(db);
    return err("cannot open " + path + ": " + message);
  }
  sqlite3_busy_timeout(db, 10000);
  auto out = std::make_unique<SqliteDb>(db);
  // Write-ahead logging lets readers go on during a write; NORMAL syncs at checkpoints, which
  // loses at most the last transactions on power loss, never the file.
  for (const char* pragma :
       {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON"})
    if (auto r = out->query(pragma, {}); !r) return r.failure();
  return std::unique_ptr<Db>(std::move(out));
}

}  // namespace tessary::service
