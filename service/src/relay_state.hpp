// What the service keeps, in one database: refresh-token families (TokenStore), the terms
// acceptances reported to it (ConsentLog) and the key's hourly call budget (BudgetLedger). One
// schema for SQLite and PostgreSQL, brought up to date by numbered migrations when the service
// starts. Safe from any thread and from several instances on one PostgreSQL database.
#pragma once

#include <memory>

#include "service/budget.hpp"
#include "service/budget_ledger.hpp"
#include "service/consent_log.hpp"
#include "service/db.hpp"
#include "service/token_store.hpp"
#include "service/tokens.hpp"
#include "util/result.hpp"

namespace tessary::service {

struct StateConfig : TokenConfig, BudgetConfig {};

class RelayState {
 public:
  RelayState(std::unique_ptr<Db> db, TokenKey key, StateConfig cfg);
  // The budget's lease goes back to the shared count before the database closes.
  ~RelayState() = default;
  RelayState(const RelayState&) = delete;
  RelayState& operator=(const RelayState&) = delete;

  // Creates or upgrades the schema; safe when several instances start together.
  Status migrate();
  int schema_version();

  Db& db() { return *db_; }
  TokenStore& tokens() { return tokens_; }
  ConsentLog& consents() { return consents_; }
  BudgetLedger& budget() { return budget_; }
  const StateConfig& config() const { return cfg_; }

 private:
  // Declared first: the others use it until they are gone.
  std::unique_ptr<Db> db_;
  StateConfig cfg_;
  TokenStore tokens_;
  ConsentLog consents_;
  BudgetLedger budget_;
};

}  // namespace tessary::service
