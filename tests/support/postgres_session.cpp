/*
 * Keeps one libpq connection open and runs queries over it, copying each result into plain strings
 * so that no libpq memory reaches the caller. Each read is wrapped in its own read-only
 * transaction under the requested role, and the rollback afterwards returns the connection to the
 * superuser. SQL failures come back as values; only a failed connection throws.
 */
#include "support/postgres_session.h"

#include <libpq-fe.h>

#include <memory>
#include <stdexcept>

#include "support/postgres_server.h"

namespace zerith::testing {

namespace {

using ResultHandle = std::unique_ptr<PGresult, decltype(&PQclear)>;

std::string field(const PGresult* result, int code) {
  // libpq returns null for a field the error does not carry, and building a std::string from null
  // is undefined.
  const char* value = PQresultErrorField(result, code);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

PostgresSession::PostgresSession(const PostgresServer& server) {
  const char* keys[] = {"host", "user", "dbname", "connect_timeout", nullptr};
  const char* values[] = {server.directory().c_str(), "postgres", "postgres", "10", nullptr};
  connection_ = PQconnectdbParams(keys, values, 0);
  if (PQstatus(connection_) != CONNECTION_OK) {
    // The text belongs to the connection, so it is copied before PQfinish frees it.
    const std::string message = PQerrorMessage(connection_);
    PQfinish(connection_);
    throw std::runtime_error("cannot connect to PostgreSQL: " + message);
  }
}

PostgresSession::~PostgresSession() { PQfinish(connection_); }

bool PostgresSession::healthy() const { return PQstatus(connection_) == CONNECTION_OK; }

SqlResult PostgresSession::execute(const std::string& sql) {
  ResultHandle result(PQexec(connection_, sql.c_str()), &PQclear);
  SqlResult answer;
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    answer.sqlState = field(result.get(), PG_DIAG_SQLSTATE);
    // Without a result object the connection holds the only error text.
    answer.message = result ? field(result.get(), PG_DIAG_MESSAGE_PRIMARY) : PQerrorMessage(connection_);
    return answer;
  }
  answer.ok = true;
  for (int row = 0; row < PQntuples(result.get()); ++row) {
    std::vector<std::string>& values = answer.rows.emplace_back();
    for (int column = 0; column < PQnfields(result.get()); ++column) {
      // A NULL has length 0 and so becomes an empty string.
      values.emplace_back(PQgetvalue(result.get(), row, column),
                          static_cast<std::size_t>(PQgetlength(result.get(), row, column)));
    }
  }
  return answer;
}

SqlResult PostgresSession::readAs(const std::string& role, const std::string& sql) {
  std::unique_ptr<char, decltype(&PQfreemem)> quotedRole(PQescapeIdentifier(connection_, role.c_str(), role.size()),
                                                         &PQfreemem);
  if (!quotedRole) return SqlResult{false, {}, "XX000", PQerrorMessage(connection_)};
  SqlResult begun = execute(std::string("begin read only; set local role ") + quotedRole.get());
  SqlResult answer = begun.ok ? execute(sql) : begun;
  // Needed after failures too: an error leaves the transaction aborted, and further statements
  // would be refused until it ends. It also undoes "set local role".
  execute("rollback");
  return answer;
}

}  // namespace zerith::testing
