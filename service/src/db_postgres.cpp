#include <libpq-fe.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "service/db.hpp"

namespace tessary::service {

namespace {

// Every transaction of every instance takes this one advisory lock, so budget counts and
// token rotations are serialised across instances without relying on isolation levels.
constexpr const char* kLockStatement = "SELECT pg_advisory_xact_lock(7311853204)";

// Notices ("relation already exists, skipping") are not errors; they stay out of the log.
void quiet(PGconn* conn) {
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
}

// A pool of connections to one database for the threads of one instance. A statement outside a
// transaction borrows any free connection; a transaction keeps one connection for its thread
// until it ends, so the statements of `work` run on it.
class PostgresPool final : public Db {
 public:
  PostgresPool(std::string conninfo, PGconn* first, size_t size)
      : conninfo_(std::move(conninfo)), size_(std::max<size_t>(1, size)) {
    idle_.push_back(first);
    made_ = 1;
  }
  ~PostgresPool() override {
    for (PGconn* c : idle_) PQfinish(c);
  }

  Result<std::vector<SqlRow>> query(const std::string& sql,
                                    const std::vector<SqlValue>& params) override {
    if (PGconn* mine = bound()) return run(mine, sql, params, true);
    auto conn = borrow();
    if (!conn) return conn.failure();
    auto out = run(*conn, sql, params, false);
    give_back(*conn);
    return out;
  }

  Status transaction(const std::function<Status()>& work) override {
    if (bound()) return work();  // already inside one on this thread
    auto conn = borrow();
    if (!conn) return conn.failure();
    binding().emplace_back(this, *conn);
    Status done = run_in_transaction(*this, {"BEGIN", kLockStatement}, work);
    binding().pop_back();
    give_back(*conn);
    return done;
  }

  std::string kind() const override { return "postgresql"; }

 private:
  using Bindings = std::vector<std::pair<const PostgresPool*, PGconn*>>;
  static Bindings& binding() {
    thread_local Bindings b;
    return b;
  }
  PGconn* bound() const {
    for (const auto& [pool, conn] : binding())
      if (pool == this) return conn;
    return nullptr;
  }

  // A free connection, a new one while the pool is below its size, or a wait for one.
  Result<PGconn*> borrow() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return !idle_.empty() || made_ < size_; });
    if (idle_.empty()) {
      ++made_;
      lock.unlock();
      PGconn* c = PQconnectdb(conninfo_.c_str());
      if (PQstatus(c) != CONNECTION_OK) {
        std::string message = PQerrorMessage(c);
        PQfinish(c);
        std::lock_guard again(mutex_);
        --made_;
        freed_.notify_one();
        return err("cannot connect to PostgreSQL: " + message);
      }
      quiet(c);
      return c;
    }
    PGconn* c = idle_.back();
    idle_.pop_back();
    lock.unlock();
    // A server restart or a dropped connection: made anew before it is used.
    if (PQstatus(c) != CONNECTION_OK) PQreset(c);
    return c;
  }

  void give_back(PGconn* c) {
    {
      std::lock_guard lock(mutex_);
      idle_.push_back(c);
    }
    freed_.notify_one();
  }

  static Result<std::vector<SqlRow>> run(PGconn* conn, const std::string& sql,
                                         const std::vector<SqlValue>& params, bool in_transaction) {
    if (PQstatus(conn) != CONNECTION_OK) {
      // Reconnected once, outside a transaction only.
      if (in_transaction) return err("database: connection lost");
      PQreset(conn);
      if (PQstatus(conn) != CONNECTION_OK)
        return err(std::string("database: ") + PQerrorMessage(conn));
    }
    std::vector<std::string> texts(params.size());
    std::vector<const char*> values(params.size(), nullptr);
    for (size_t i = 0; i < params.size(); ++i) {
      if (const auto* n = std::get_if<int64_t>(&params[i])) {
        texts[i] = std::to_string(*n);
        values[i] = texts[i].c_str();
      } else if (const auto* s = std::get_if<std::string>(&params[i])) {
        values[i] = s->c_str();
      }
    }
    PGresult* res = PQexecParams(conn, sql.c_str(), static_cast<int>(params.size()), nullptr,
                                 values.data(), nullptr, nullptr, 0);
    std::unique_ptr<PGresult, void (*)(PGresult*)> guard(res, PQclear);
    const auto status = PQresultStatus(res);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
      return err(std::string("database: ") + PQresultErrorMessage(res));
    std::vector<SqlRow> rows;
    for (int r = 0; r < PQntuples(res); ++r) {
      SqlRow row;
      for (int c = 0; c < PQnfields(res); ++c) {
        if (PQgetisnull(res, r, c))
          row.emplace_back(std::nullopt);
        else
          row.emplace_back(
              std::string(PQgetvalue(res, r, c), static_cast<size_t>(PQgetlength(res, r, c))));
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  const std::string conninfo_;
  const size_t size_;
  std::mutex mutex_;  // guards idle_ and made_
  std::condition_variable freed_;
  std::vector<PGconn*> idle_;
  size_t made_ = 0;
};

}  // namespace

Result<std::unique_ptr<Db>> open_postgres(const std::string& conninfo, int pool) {
  // The first connection is made now, so a wrong address is reported at start.
  PGconn* conn = PQconnectdb(conninfo.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    // The message never repeats the connection string, which may hold a password.
    std::string message = PQerrorMessage(conn);
    PQfinish(conn);
    return err("cannot connect to PostgreSQL: " + message);
  }
  quiet(conn);
  return std::unique_ptr<Db>(
      std::make_unique<PostgresPool>(conninfo, conn, static_cast<size_t>(std::max(1, pool))));
}

Result<std::unique_ptr<Db>> open_database(const std::string& address, int pool) {
  if (address.rfind("postgresql://", 0) == 0 || address.rfind("postgres://", 0) == 0 ||
      address.find("dbname=") != std::string::npos || address.find("host=") != std::string::npos)
    return open_postgres(address, pool);
  if (address.rfind("sqlite:", 0) == 0) return open_sqlite(address.substr(7));
  return open_sqlite(address);
}

}  // namespace tessary::service
