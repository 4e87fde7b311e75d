/*
 * Serves GET requests over TLS with JSON that comes either from stored replies or from a
 * PostgreSQL query. The handler installed by start() calls answer(), which records the request and
 * then takes the fixture or the database path, depending on whether database_ is set. Both paths
 * read the wanted rows with requestedPaging() and let describePage() choose the status and
 * Content-Range. Handlers run on the server's threads, so the members that change share mutex_; it
 * is released while a query runs or a reply is delayed.
 */
#include "support/rest_standin.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <stdexcept>

#include "support/postgres_server.h"
#include "support/postgres_session.h"

namespace zerith::testing {

namespace {

// An array rather than a pointer, so sizeof gives the length; it counts the terminating NUL, hence
// the "- 1" at each use.
constexpr char kRestPrefix[] = "/rest/v1/";
constexpr char kRpcPrefix[] = "rpc/";

// Doubles embedded quotes so that the whole name stays one SQL identifier: a"b becomes "a""b".
std::string quoteIdentifier(const std::string& name) {
  std::string quoted = "\"";
  for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// Empty parts are kept: "a,,b" gives three parts and an empty text gives one, so the result has at
// least one element.
std::vector<std::string> splitAt(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t end = text.find(separator); end != std::string::npos; end = text.find(separator, start)) {
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

// The "select" parameter as a column list; "*" when absent.
std::string selectList(const httplib::Request& request) {
  if (!request.has_param("select")) return "*";
  std::string list;
  for (const std::string& column : splitAt(request.get_param_value("select"), ',')) {
    list += (list.empty() ? "" : ", ") + quoteIdentifier(column);
  }
  return list;
}

// The "order" parameter ("a,b.desc") as an ORDER BY clause; "" when absent,
// nothing when it is not of that form.
std::optional<std::string> orderClause(const httplib::Request& request) {
  if (!request.has_param("order")) return std::string();
  static const std::regex kTerm("([A-Za-z_][A-Za-z0-9_]*)(\\.(asc|desc))?");
  std::string clause;
  for (const std::string& text : splitAt(request.get_param_value("order"), ',')) {
    std::smatch term;
    // The whole term must match, so an empty term or an unknown suffix rejects the entire
    // parameter. "a,b.desc" yields: order by "a", "b" desc.
    if (!std::regex_match(text, term, kTerm)) return std::nullopt;
    clause += (clause.empty() ? " order by " : ", ") + quoteIdentifier(term[1]) + (term[3] == "desc" ? " desc" : "");
  }
  return clause;
}

// The target without its paging parameters, the rest in the order sent.
std::string withoutPaging(const std::string& target) {
  // Yields the key under which a whole result is stored: "/t?select=a&limit=5" becomes
  // "/t?select=a", and "/t?limit=5" becomes "/t" without the question mark.
  const std::size_t question = target.find('?');
  if (question == std::string::npos) return target;
  std::string kept;
  for (const std::string& item : splitAt(target.substr(question + 1), '&')) {
    if (item.rfind("limit=", 0) != 0 && item.rfind("offset=", 0) != 0) kept += (kept.empty() ? "" : "&") + item;
  }
  return target.substr(0, question) + (kept.empty() ? "" : "?" + kept);
}

// PostgREST's error object.
std::string errorBody(const std::string& code, const std::string& message) {
  return nlohmann::json{{"code", code}, {"details", nullptr}, {"hint", nullptr}, {"message", message}}.dump();
}

std::optional<std::size_t> decimal(const std::string& text) {
  // Eighteen digits fit in 64 bits with room to spare, so stoull cannot overflow and the later
  // sums cannot wrap. Signs and blanks are refused here because stoull would accept them.
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(std::stoull(text));
}

// The rows a request asks for, as PostgREST reads them: the Range header
// ("10-19", "10-"), then the limit and offset parameters, which win, and
// never more than max_rows.
struct Paging {
  std::size_t offset = 0;
  std::size_t limit = 0;
  bool count = false;  // "Prefer: count=exact"
};

// Only a malformed limit or offset parameter gives nothing; a Range header of another form is
// ignored, leaving offset 0 and the limit at maxRows.
std::optional<Paging> requestedPaging(const httplib::Request& request, std::size_t maxRows) {
  Paging paging;
  paging.limit = maxRows;
  static const std::regex kRange("([0-9]{1,18})-([0-9]{0,18})");
  std::smatch range;
  const std::string rangeHeader = request.get_header_value("Range");
  if (std::regex_match(rangeHeader, range, kRange)) {
    paging.offset = *decimal(range[1]);
    if (range[2].length() > 0) {
      const std::size_t last = *decimal(range[2]);
      // "10-19" asks for 19 - 10 + 1 = 10 rows. A last row before the first gives 0, since the
      // unsigned subtraction would otherwise wrap to a huge limit.
      paging.limit = std::min(maxRows, last < paging.offset ? 0 : last - paging.offset + 1);
    }
  }
  if (request.has_param("offset")) {
    std::optional<std::size_t> offset = decimal(request.get_param_value("offset"));
    if (!offset) return std::nullopt;
    // Replaces the offset alone: "Range: 10-19" with offset=30 still reads 10 rows, now from row
    // 30.
    paging.offset = *offset;
  }
  if (request.has_param("limit")) {
    std::optional<std::size_t> limit = decimal(request.get_param_value("limit"));
    if (!limit) return std::nullopt;
    paging.limit = std::min(maxRows, *limit);
  }
  paging.count = request.get_header_value("Prefer").find("count=exact") != std::string::npos;
  return paging;
}

// PostgREST's answer to a page of `rows` rows from the offset asked on, of
// `total` when the request asked for a count: status 206 for a part of the
// rows, 416 (and an error as the body) for an offset past the end, and the
// Content-Range header.
struct PageHead {
  int status = 200;
  std::string contentRange;
};

PageHead describePage(const Paging& paging, std::size_t rows, std::optional<std::size_t> total, std::string& body) {
  PageHead head;
  // Without a count the status stays 200, even for a partial page. With a total of 35, offset 40
  // gives 416, 10 rows from offset 20 give 206, and all 35 rows give 200.
  if (total) head.status = paging.offset > *total ? 416 : rows < *total ? 206 : 200;
  if (head.status == 416) body = errorBody("PGRST103", "Requested range not satisfiable");
  const bool someRows = rows > 0 && total != std::optional<std::size_t>(0);
  head.contentRange =
      (someRows ? std::to_string(paging.offset) + "-" + std::to_string(paging.offset + rows - 1) : "*") + "/" +
      (total ? std::to_string(*total) : "*");
  return head;
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  // httplib compares header names without regard to case, so any spelling of `name` finds the
  // field.
  auto found = headers.find(name);
  return found == headers.end() ? std::string() : found->second;
}

RestStandIn::RestStandIn(const std::string& certificateFile, const std::string& keyFile, int port)
    : server_(certificateFile.c_str(), keyFile.c_str()) {
  start(port);
}

RestStandIn::RestStandIn(const std::string& certificateFile, const std::string& keyFile, const PostgresServer& database,
                         std::map<std::string, std::string> rolesByKey)
    : server_(certificateFile.c_str(), keyFile.c_str()), database_(&database), rolesByKey_(std::move(rolesByKey)) {
  start(kPort);
}

RestStandIn::~RestStandIn() {
  {
    // The flag changes under the mutex so that a handler about to wait cannot miss the
    // notification. Delayed replies are woken before the join, which would otherwise last until
    // their delays ran out.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stopping_changed_.notify_all();
  server_.stop();
  if (listener_.joinable()) listener_.join();
}

// Both failures are thrown before listener_ is started, because destroying a joinable thread while
// a constructor unwinds would end the process.
void RestStandIn::start(int port) {
  if (!server_.is_valid()) throw std::runtime_error("REST stand-in: certificate or key not usable");
  server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    Reply reply = answer(request);
    if (reply.delay.count() > 0) {
      std::unique_lock<std::mutex> lock(mutex_);
      // Waiting releases mutex_, so other requests are answered during the delay.
      stopping_changed_.wait_for(lock, reply.delay, [this] { return stopping_; });
    }
    response.status = reply.status;
    if (!reply.contentRange.empty()) response.set_header("Content-Range", reply.contentRange);
    response.set_content(reply.body, "application/json; charset=utf-8");
  });
  // As the hosted interface's front does: without it, the body of an answer
  // on a kept-alive connection waits for the client's delayed ACK of the head.
  server_.set_tcp_nodelay(true);
  if (!server_.bind_to_port(kAddress, port)) {
    throw std::runtime_error("REST stand-in: cannot bind 127.0.0.1:" + std::to_string(port));
  }
  // The port was bound on the caller's thread, so a bind error reaches the constructor's caller;
  // only the accept loop runs on the new thread.
  listener_ = std::thread([this] { server_.listen_after_bind(); });
  server_.wait_until_ready();
}

void RestStandIn::setReply(const std::string& target, int status, const std::string& body,
                           std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  fixtures_[target] = Reply{status, body, delay, std::string()};
}

void RestStandIn::setMaxRows(std::size_t rows) {
  std::lock_guard<std::mutex> lock(mutex_);
  maxRows_ = rows;
}

std::vector<RecordedRequest> RestStandIn::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void RestStandIn::clearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

// Recording comes first, so refused requests and those still delayed appear in requests() too. The
// lock ends before the dispatch because both paths take the same non-recursive mutex again.
RestStandIn::Reply RestStandIn::answer(const httplib::Request& request) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(RecordedRequest{request.method, request.target, request.headers});
  }
  return database_ == nullptr ? answerFromFixtures(request) : answerFromDatabase(request);
}

RestStandIn::Reply RestStandIn::answerFromFixtures(const httplib::Request& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The exact target goes first, so one page can be given its own reply while the other pages are
  // cut from the whole result.
  auto exact = fixtures_.find(request.target);
  if (exact != fixtures_.end()) return exact->second;
  auto whole = fixtures_.find(withoutPaging(request.target));
  if (whole == fixtures_.end()) return Reply{404, errorBody("PGRST000", "no fixture for " + request.target)};
  Reply reply = whole->second;
  // With exceptions off, a body that is not JSON parses to a discarded value, which is no array,
  // so it is returned as set.
  const nlohmann::json rows = nlohmann::json::parse(reply.body, nullptr, false);
  if (reply.status != 200 || !rows.is_array()) return reply;
  const std::optional<Paging> paging = requestedPaging(request, maxRows_);
  if (!paging) return Reply{400, errorBody("PGRST100", "invalid limit or offset")};
  nlohmann::json page = nlohmann::json::array();
  // With 2,500 stored rows, a maximum of 1,000 and offset=2000, this copies 500 rows; if a count
  // was asked for, the answer is 206 with "2000-2499/2500".
  for (std::size_t row = paging->offset; row < rows.size() && page.size() < paging->limit; ++row) {
    page.push_back(rows[row]);
  }
  std::string body = page.dump();
  const PageHead head =
      describePage(*paging, page.size(), paging->count ? std::optional<std::size_t>(rows.size()) : std::nullopt, body);
  return Reply{head.status, std::move(body), reply.delay, head.contentRange};
}

// The caller owns the session until returnSession(), so two requests cannot share one. A new
// session is built outside the lock, so that doing so does not hold up other requests.
std::unique_ptr<PostgresSession> RestStandIn::takeSession() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idleSessions_.empty()) {
      std::unique_ptr<PostgresSession> session = std::move(idleSessions_.back());
      idleSessions_.pop_back();
      return session;
    }
  }
  return std::make_unique<PostgresSession>(*database_);
}

void RestStandIn::returnSession(std::unique_ptr<PostgresSession> session) {
  // An unhealthy session is destroyed on return instead of being handed to a later request.
  if (!session->healthy()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  idleSessions_.push_back(std::move(session));
}

// What the hosted interface does: the API key must be known, the bearer key
// picks the database role, the query runs as that role, and PostgreSQL's
// errors become the usual statuses.
RestStandIn::Reply RestStandIn::answerFromDatabase(const httplib::Request& request) {
  if (rolesByKey_.count(request.get_header_value("apikey")) == 0) {
    return Reply{401, R"({"message":"Invalid API key"})"};
  }
  // This role applies only without an Authorization header; a header that is present must carry
  // "Bearer " and a known key.
  std::string role = "anon";
  const std::string authorization = request.get_header_value("Authorization");
  if (!authorization.empty()) {
    auto found = authorization.rfind("Bearer ", 0) == 0 ? rolesByKey_.find(authorization.substr(7)) : rolesByKey_.end();
    if (found == rolesByKey_.end()) return Reply{401, errorBody("PGRST301", "JWT could not be decoded")};
    role = found->second;
  }

  // Searching instead of comparing the start admits a base path: "/base/rest/v1/rpc/routes" leaves
  // "rpc/routes", which becomes public."routes"().
  std::size_t prefix = request.path.find(kRestPrefix);
  if (prefix == std::string::npos) return Reply{404, errorBody("PGRST000", "not a REST path")};
  const std::string relation = request.path.substr(prefix + sizeof kRestPrefix - 1);
  std::optional<Paging> paging;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    paging = requestedPaging(request, maxRows_);
  }
  const std::optional<std::string> order = orderClause(request);
  if (!paging || !order) return Reply{400, errorBody("PGRST100", "invalid order, limit or offset")};

  const bool procedure = relation.rfind(kRpcPrefix, 0) == 0;
  const std::string source = procedure ? "public." + quoteIdentifier(relation.substr(sizeof kRpcPrefix - 1)) + "()"
                                       : "public." + quoteIdentifier(relation);
  const std::string columns = procedure ? "*" : selectList(request);
  const std::string total = paging->count ? "(select count(*) from " + source + ")" : "null";
  // The inner query picks, orders and cuts the rows; the outer one aggregates them, so success
  // gives exactly one row: the JSON array, the page's row count, and the uncut total or null.
  // coalesce is needed because json_agg over no rows is null.
  const std::string sql = "select coalesce(json_agg(t), '[]'), count(*), " + total + " from (select " + columns +
                          " from " + source + " s" + *order + " limit " + std::to_string(paging->limit) + " offset " +
                          std::to_string(paging->offset) + ") t";

  SqlResult result;
  // Exceptions become 503, and the session in use is then dropped, not returned. Errors that
  // PostgreSQL reports for the query come back in `result` and are mapped below.
  try {
    std::unique_ptr<PostgresSession> session = takeSession();
    result = session->readAs(role, sql);
    returnSession(std::move(session));
  } catch (const std::exception& error) {
    return Reply{503, errorBody("PGRST000", error.what())};
  }
  if (result.ok) {
    const std::vector<std::string>& row = result.rows.at(0);
    std::string body = row[0];
    const PageHead head =
        describePage(*paging, std::stoull(row[1]),
                     paging->count ? std::optional<std::size_t>(std::stoull(row[2])) : std::nullopt, body);
    return Reply{head.status, std::move(body), std::chrono::milliseconds(0), head.contentRange};
  }
  int status = 400;
  // 42501 is PostgreSQL's insufficient_privilege: 401 tells an anonymous caller to authenticate,
  // 403 tells a known role that it lacks the grant.
  if (result.sqlState == "42501") status = role == "anon" ? 401 : 403;
  if (result.sqlState == "42P01" || result.sqlState == "42883") status = 404;  // no such table or function
  return Reply{status, errorBody(result.sqlState, result.message)};
}

}  // namespace zerith::testing
