// A throw-away PostgreSQL 15 server for tests: a fresh cluster in a temporary
// folder, run as an unprivileged user, reachable only on a Unix socket in that
// folder. Stopped and removed by the destructor. One owner; not thread-safe.
#pragma once

#include <string>

namespace zerith::testing {

struct PsqlResult {
  bool ok = false;
  std::string output;  // unaligned, tuples only
  std::string errorOutput;
};

class PostgresServer {
 public:
  // initdb and start; throws std::runtime_error (with the server log) when
  // either fails.
  PostgresServer();
  ~PostgresServer();  // pg_ctl stop, bounded; the folder is removed
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // Runs `sql` through psql in one session as the superuser, after
  // "set role `role`" when a role is named. Stops at the first error.
  PsqlResult query(const std::string& sql, const std::string& role = "") const;

  // query() that throws with psql's error output on failure.
  std::string execute(const std::string& sql) const;

  // Runs a SQL file as the superuser; throws on the first error.
  void loadFile(const std::string& path) const;

  const std::string& directory() const { return directory_; }

 private:
  void initialiseAndStart();
  void stopAndRemove();  // bounded; safe to call when nothing was started

  std::string directory_;
  std::string dataDirectory_;
  bool started_ = false;
};

// The gateway's Supabase migrations, in name order, from the source tree.
void loadGatewayMigrations(const PostgresServer& server);

}  // namespace zerith::testing
