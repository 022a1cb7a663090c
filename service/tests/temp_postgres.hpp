#pragma once
// A private PostgreSQL server for one test: initdb in a temporary folder, listening only on a
// unix socket in that folder, run as the unprivileged "postgres" account when the test runs as
// root (the server refuses root). Stopped and removed at the end.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glob.h>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace tessary::service::testing {

class TempPostgres {
 public:
  TempPostgres() {
    bin_ = find_bin();
    if (bin_.empty()) return;
    char tmpl[] = "/tmp/tessary-pg-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    if (geteuid() == 0) {
      passwd* pw = getpwnam("postgres");
      if (!pw) return;
      as_user_ = "runuser -u postgres -- ";
      if (chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) return;
      user_ = "postgres";
    } else {
      user_ = getpwuid(geteuid()) ? getpwuid(geteuid())->pw_name : "";
    }
    // A port number only names the socket file; nothing listens on TCP.
    port_ = 20000 + static_cast<int>(getpid() % 20000);
    const std::string data = dir_ + "/data";
    if (!run(as_user_ + bin_ + "/initdb -A trust -U " + user_ + " -D " + data + " >" + dir_ +
             "/initdb.log 2>&1"))
      return;
    ready_ = run(as_user_ + bin_ + "/pg_ctl -w -t 60 -D " + data + " -l " + dir_ +
                 "/server.log -o \"-k " + dir_ + " -h '' -p " + std::to_string(port_) +
                 " -F\" start >/dev/null 2>&1");
  }
  ~TempPostgres() {
    if (ready_)
      run(as_user_ + bin_ + "/pg_ctl -w -D " + dir_ + "/data -m immediate stop >/dev/null 2>&1");
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  TempPostgres(const TempPostgres&) = delete;
  TempPostgres& operator=(const TempPostgres&) = delete;

  bool ready() const { return ready_; }
  // A libpq connection string for the server's own database.
  std::string conninfo() const {
    return "host=" + dir_ + " port=" + std::to_string(port_) + " dbname=postgres user=" + user_;
  }
  std::string why_not() const {
    return bin_.empty() ? "PostgreSQL is not installed (scripts/setup installs it)"
                        : "the PostgreSQL server did not start; see " + dir_;
  }

 private:
  static bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }
  static std::string find_bin() {
    glob_t g{};
    std::string out;
    if (glob("/usr/lib/postgresql/*/bin/pg_ctl", 0, nullptr, &g) == 0 && g.gl_pathc > 0)
      out = std::filesystem::path(g.gl_pathv[g.gl_pathc - 1]).parent_path().string();
    globfree(&g);
    return out;
  }

  std::string bin_, dir_, user_, as_user_;
  int port_ = 0;
  bool ready_ = false;
};

}  // namespace tessary::service::testing
