// A stand-in for a Supabase project's REST interface, for tests: a TLS server
// on 127.0.0.1 (port 443 unless told otherwise) that answers
// GET /rest/v1/<table>?select=<columns> and GET /rest/v1/rpc/<function> (also
// below a base path). Two modes:
//  - fixture mode answers each request target with a chosen status and body;
//  - database mode runs the query in a real PostgreSQL as the role that the
//    request's API key stands for, so the JSON comes from PostgreSQL
//    (json_agg) and the grants and row-level security of the migration apply.
// Both page as PostgREST does: never more than max_rows rows (1,000, as on
// Supabase) in one answer, the limit and offset parameters and the Range
// header, "Prefer: count=exact", and the Content-Range answer with status 206
// for a part of a counted result. Every request is recorded. Listens from
// construction to destruction; the recorded requests and fixtures are safe to
// use while it serves.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zerith::testing {

class PostgresServer;
class PostgresSession;

struct RecordedRequest {
  std::string method;
  std::string target;  // as received: path and query string
  httplib::Headers headers;

  std::string header(const std::string& name) const;  // "" when absent
};

class RestStandIn {
 public:
  static constexpr char kAddress[] = "127.0.0.1";
  static constexpr int kPort = 443;
  static constexpr std::size_t kMaxRows = 1000;
  // What the gateway reads with the default table and procedure names, without
  // the paging parameters: the targets to set whole results for.
  static constexpr char kTokensResource[] = "/rest/v1/bearer_tokens?select=token&order=token";
  static constexpr char kRoutesResource[] = "/rest/v1/rpc/routes?order=instance_id,token,local_address";

  // Fixture mode. Unknown targets get 404.
  RestStandIn(const std::string& certificateFile, const std::string& keyFile, int port = kPort);
  // Database mode: `rolesByKey` maps each accepted API key to the database
  // role its requests run as (as the hosted interface does with the anon and
  // service_role keys). Requests without a known key get 401.
  RestStandIn(const std::string& certificateFile, const std::string& keyFile, const PostgresServer& database,
              std::map<std::string, std::string> rolesByKey);
  ~RestStandIn();
  RestStandIn(const RestStandIn&) = delete;
  RestStandIn& operator=(const RestStandIn&) = delete;

  // Fixture mode: the answer to GET `target`, given after `delay` (cut short
  // when the stand-in is destroyed). A target with the paging parameters
  // ("limit", "offset") is answered exactly as set. A target without them
  // stands for the whole result: a 200 answer whose body is a JSON array is
  // paged like a table, any other answer is given as set for every page.
  void setReply(const std::string& target, int status, const std::string& body,
                std::chrono::milliseconds delay = std::chrono::milliseconds(0));

  // The project's max_rows.
  void setMaxRows(std::size_t rows);

  std::vector<RecordedRequest> requests() const;
  void clearRequests();

 private:
  struct Reply {
    int status = 404;
    std::string body;
    std::chrono::milliseconds delay{0};
    std::string contentRange{};  // "" for none
  };

  void start(int port);
  Reply answer(const httplib::Request& request);
  Reply answerFromFixtures(const httplib::Request& request);
  Reply answerFromDatabase(const httplib::Request& request);
  std::unique_ptr<PostgresSession> takeSession();
  void returnSession(std::unique_ptr<PostgresSession> session);

  httplib::SSLServer server_;
  const PostgresServer* database_ = nullptr;
  const std::map<std::string, std::string> rolesByKey_;
  mutable std::mutex mutex_;
  std::map<std::string, Reply> fixtures_;                       // guarded by mutex_
  std::vector<RecordedRequest> requests_;                       // guarded by mutex_
  std::size_t maxRows_ = kMaxRows;                              // guarded by mutex_
  std::vector<std::unique_ptr<PostgresSession>> idleSessions_;  // guarded by mutex_
  bool stopping_ = false;                                       // guarded by mutex_
  std::condition_variable stopping_changed_;
  std::thread listener_;
};

}  // namespace zerith::testing
