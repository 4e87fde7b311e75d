// One libpq connection to a PostgresServer, as its superuser, for peers that
// answer many queries quickly (the REST stand-in) where a psql process per
// query would cost more than the query. One owner at a time; not thread-safe.
#pragma once

#include <string>
#include <vector>

struct pg_conn;

namespace zerith::testing {

class PostgresServer;

struct SqlResult {
  bool ok = false;
  std::vector<std::vector<std::string>> rows;  // each value as text; NULL as ""
  std::string sqlState;                        // on failure, such as "42501"
  std::string message;                         // on failure
};

class PostgresSession {
 public:
  // Connects over the server's socket; throws std::runtime_error when it
  // cannot.
  explicit PostgresSession(const PostgresServer& server);
  ~PostgresSession();
  PostgresSession(const PostgresSession&) = delete;
  PostgresSession& operator=(const PostgresSession&) = delete;

  // Runs one read-only statement in a transaction of its own as `role` (as
  // PostgREST does for each request); the transaction is rolled back.
  SqlResult readAs(const std::string& role, const std::string& sql);

  // False once the connection is lost; such a session is to be dropped.
  bool healthy() const;

 private:
  SqlResult execute(const std::string& sql);

  pg_conn* connection_;
};

}  // namespace zerith::testing
