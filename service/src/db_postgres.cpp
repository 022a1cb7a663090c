#include <libpq-fe.h>

#include <mutex>

#include "db.hpp"

namespace tessary::service {

namespace {

// Every transaction of every instance takes this one advisory lock, so budget counts and
// token rotations are serialised across instances without relying on isolation levels.
constexpr const char* kLockStatement = "SELECT pg_advisory_xact_lock(7311853204)";

class PostgresDb final : public Db {
 public:
  explicit PostgresDb(PGconn* conn) : conn_(conn) {}
  ~PostgresDb() override { PQfinish(conn_); }

  Result<std::vector<SqlRow>> query(const std::string& sql,
                                    const std::vector<SqlValue>& params) override {
    std::lock_guard lock(mutex_);
    if (PQstatus(conn_) != CONNECTION_OK) {
      // A server restart or a dropped connection: reconnect once, outside a transaction only.
      if (depth_ > 0) return err("database: connection lost");
      PQreset(conn_);
      if (PQstatus(conn_) != CONNECTION_OK)
        return err(std::string("database: ") + PQerrorMessage(conn_));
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
    PGresult* res = PQexecParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr,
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

  Status transaction(const std::function<Status()>& work) override {
    std::lock_guard lock(mutex_);
    // A connection lost between transactions is made anew; within one it is an error.
    if (PQstatus(conn_) != CONNECTION_OK) PQreset(conn_);
    ++depth_;
    Status done = run_in_transaction(*this, {"BEGIN", kLockStatement}, work);
    --depth_;
    return done;
  }

  std::string kind() const override { return "postgresql"; }

 private:
  PGconn* conn_;
  std::recursive_mutex mutex_;
  int depth_ = 0;
};

}  // namespace

Result<std::unique_ptr<Db>> open_postgres(const std::string& conninfo) {
  PGconn* conn = PQconnectdb(conninfo.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    // The message never repeats the connection string, which may hold a password.
    std::string message = PQerrorMessage(conn);
    PQfinish(conn);
    return err("cannot connect to PostgreSQL: " + message);
  }
  // Notices ("relation already exists, skipping") are not errors; they stay out of the log.
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  return std::unique_ptr<Db>(std::make_unique<PostgresDb>(conn));
}

Result<std::unique_ptr<Db>> open_database(const std::string& address) {
  if (address.rfind("postgresql://", 0) == 0 || address.rfind("postgres://", 0) == 0 ||
      address.find("dbname=") != std::string::npos || address.find("host=") != std::string::npos)
    return open_postgres(address);
  if (address.rfind("sqlite:", 0) == 0) return open_sqlite(address.substr(7));
  return open_sqlite(address);
}

}  // namespace tessary::service
