#pragma once
// The relay's state on a fresh database per test, on SQLite or on a private PostgreSQL server;
// two instances on one database stand for two service instances. A suite derives from
// BackendTest and is instantiated with TESSARY_ON_BACKENDS.

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "service/relay_state.hpp"
#include "service_tests/temp_postgres.hpp"

namespace tessary::service::testing {

inline const std::string kKey = "k3y-for-tests-0123456789abcdef0123456789";
inline constexpr int64_t kNow = 1'800'000'000;

class BackendTest : public ::testing::TestWithParam<std::string> {
 protected:
  static TempPostgres* postgres() {
    static TempPostgres pg;  // started at first use, stopped at exit
    return &pg;
  }

  void SetUp() override {
    if (GetParam() == "sqlite") {
      dir_ = std::filesystem::temp_directory_path() /
             ("tessary-store-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
      std::filesystem::create_directories(dir_);
      address_ = "sqlite:" + (dir_ / "service.db").string();
    } else {
      if (!postgres()->ready()) GTEST_SKIP() << postgres()->why_not();
      const std::string name = "t" + std::to_string(counter_++);
      auto admin = open_postgres(postgres()->conninfo());
      ASSERT_TRUE(admin) << admin.error();
      ASSERT_TRUE((*admin)->query("CREATE DATABASE " + name));
      std::string conninfo = postgres()->conninfo();
      address_ = conninfo.replace(conninfo.find("dbname=postgres"), 15, "dbname=" + name);
    }
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // A service instance's state on this test's database, migrated.
  std::unique_ptr<RelayState> instance(StateConfig cfg = {}) {
    auto db = open_database(address_);
    EXPECT_TRUE(db) << db.error();
    if (!db) return nullptr;
    auto s = std::make_unique<RelayState>(std::move(*db), TokenKey(kKey), cfg);
    auto migrated = s->migrate();
    EXPECT_TRUE(migrated) << migrated.error();
    return s;
  }

  std::filesystem::path dir_;
  std::string address_;
  static inline int counter_ = 0;
};

}  // namespace tessary::service::testing

#define TESSARY_ON_BACKENDS(suite)                                                     \
  INSTANTIATE_TEST_SUITE_P(Backends, suite, ::testing::Values("sqlite", "postgresql"), \
                           [](const auto& param_info) { return param_info.param; })
