#include "support/rest_standin.h"

#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>

#include "support/postgres_server.h"

namespace zerith::testing {

namespace {

constexpr char kRestPrefix[] = "/rest/v1/";
constexpr char kRpcPrefix[] = "rpc/";

std::string quoteIdentifier(const std::string& name) {
  std::string quoted = "\"";
  for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// The "select" parameter as a column list; "*" when absent.
std::string selectList(const httplib::Request& request) {
  if (!request.has_param("select")) return "*";
  std::string list;
  std::string columns = request.get_param_value("select");
  std::size_t start = 0;
  while (start <= columns.size()) {
    std::size_t comma = columns.find(',', start);
    if (comma == std::string::npos) comma = columns.size();
    if (!list.empty()) list += ", ";
    list += quoteIdentifier(columns.substr(start, comma - start));
    start = comma + 1;
  }
  return list;
}

// PostgREST's error object.
std::string errorBody(const std::string& code, const std::string& message) {
  return nlohmann::json{{"code", code}, {"details", nullptr}, {"hint", nullptr}, {"message", message}}.dump();
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  auto found = headers.find(name);
  return found == headers.end() ? std::string() : found->second;
}

RestStandIn::RestStandIn(const std::string& certificateFile, const std::string& keyFile)
    : server_(certificateFile.c_str(), keyFile.c_str()) {
  start();
}

RestStandIn::RestStandIn(const std::string& certificateFile, const std::string& keyFile, const PostgresServer& database,
                         std::map<std::string, std::string> rolesByKey)
    : server_(certificateFile.c_str(), keyFile.c_str()), database_(&database), rolesByKey_(std::move(rolesByKey)) {
  start();
}

RestStandIn::~RestStandIn() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stopping_changed_.notify_all();
  server_.stop();
  if (listener_.joinable()) listener_.join();
}

void RestStandIn::start() {
  if (!server_.is_valid()) throw std::runtime_error("REST stand-in: certificate or key not usable");
  server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    Reply reply = answer(request);
    if (reply.delay.count() > 0) {
      std::unique_lock<std::mutex> lock(mutex_);
      stopping_changed_.wait_for(lock, reply.delay, [this] { return stopping_; });
    }
    response.status = reply.status;
    response.set_content(reply.body, "application/json; charset=utf-8");
  });
  if (!server_.bind_to_port(kAddress, kPort)) throw std::runtime_error("REST stand-in: cannot bind 127.0.0.1:443");
  listener_ = std::thread([this] { server_.listen_after_bind(); });
  server_.wait_until_ready();
}

void RestStandIn::setReply(const std::string& target, int status, const std::string& body,
                           std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  fixtures_[target] = Reply{status, body, delay};
}

std::vector<RecordedRequest> RestStandIn::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void RestStandIn::clearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

RestStandIn::Reply RestStandIn::answer(const httplib::Request& request) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(RecordedRequest{request.method, request.target, request.headers});
  }
  return database_ == nullptr ? answerFromFixtures(request) : answerFromDatabase(request);
}

RestStandIn::Reply RestStandIn::answerFromFixtures(const httplib::Request& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = fixtures_.find(request.target);
  if (found == fixtures_.end()) return Reply{404, errorBody("PGRST000", "no fixture for " + request.target)};
  return found->second;
}

// What the hosted interface does: the API key must be known, the bearer key
// picks the database role, the query runs as that role, and PostgreSQL's
// errors become the usual statuses.
RestStandIn::Reply RestStandIn::answerFromDatabase(const httplib::Request& request) {
  if (rolesByKey_.count(request.get_header_value("apikey")) == 0) {
    return Reply{401, R"({"message":"Invalid API key"})"};
  }
  std::string role = "anon";
  const std::string authorization = request.get_header_value("Authorization");
  if (!authorization.empty()) {
    auto found = authorization.rfind("Bearer ", 0) == 0 ? rolesByKey_.find(authorization.substr(7)) : rolesByKey_.end();
    if (found == rolesByKey_.end()) return Reply{401, errorBody("PGRST301", "JWT could not be decoded")};
    role = found->second;
  }

  std::size_t prefix = request.path.find(kRestPrefix);
  if (prefix == std::string::npos) return Reply{404, errorBody("PGRST000", "not a REST path")};
  const std::string relation = request.path.substr(prefix + sizeof kRestPrefix - 1);
  std::string rows;
  if (relation.rfind(kRpcPrefix, 0) == 0) {
    rows = "select coalesce(json_agg(r), '[]') from public." + quoteIdentifier(relation.substr(sizeof kRpcPrefix - 1)) +
           "() r";
  } else {
    rows = "select coalesce(json_agg(t), '[]') from (select " + selectList(request) + " from public." +
           quoteIdentifier(relation) + ") t";
  }

  PsqlResult result = database_->query(rows, role);
  if (result.ok) {
    std::string body = result.output;
    if (!body.empty() && body.back() == '\n') body.pop_back();
    return Reply{200, body};
  }
  // psql in verbose mode: "ERROR:  42501: permission denied for table x".
  static const std::regex kError("ERROR:\\s+([0-9A-Z]{5}):\\s*([^\\n]*)");
  std::smatch error;
  if (!std::regex_search(result.errorOutput, error, kError)) return Reply{500, errorBody("XX000", "psql failed")};
  const std::string code = error[1];
  int status = 400;
  if (code == "42501") status = role == "anon" ? 401 : 403;
  if (code == "42P01" || code == "42883") status = 404;  // no such table or function
  return Reply{status, errorBody(code, error[2])};
}

}  // namespace zerith::testing
