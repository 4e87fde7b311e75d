#include "access/supabase_sync.h"

#include <httplib.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "access/token_validator.h"
#include "common/metrics.h"
#include "common/output_line.h"

namespace zerith {

namespace {

constexpr char kHttpsScheme[] = "https://";
constexpr int kConnectTimeoutSeconds = 10;
constexpr int kReadTimeoutSeconds = 30;
constexpr int kRefreshWaitRounds = 60;
// A server that ignores the paging would otherwise be read forever.
constexpr std::size_t kMaxPages = 10000;

bool startsWithHttps(const std::string& url) { return url.compare(0, sizeof kHttpsScheme - 1, kHttpsScheme) == 0; }

int parsePort(const std::string& text) {
  if (text.empty()) return 443;  // "https://host:/" names the default port
  const bool digits = text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos;
  const int port = digits ? std::stoi(text) : 0;
  if (port < 1 || port > 65535) throw std::invalid_argument("invalid port in SUPABASE_URL: " + text);
  return port;
}

// Spaces and tabs around a header value are not part of it on the wire, and
// the client library refuses to send a value that has them: an empty key
// would make "Bearer " stop every request before it is sent.
std::string fieldValue(const std::string& text) {
  const std::size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

std::string hostAndPort(const SupabaseTarget& target) {
  const bool ipv6 = target.host.find(':') != std::string::npos;
  return (ipv6 ? "[" + target.host + "]" : target.host) + ":" + std::to_string(target.port);
}

// Why a connection to the project could not be made, which the client
// library does not keep: the name is resolved and its first address
// connected to once more, within the connection timeout.
std::string connectionFailureCause(const SupabaseTarget& target) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int resolved = getaddrinfo(target.host.c_str(), std::to_string(target.port).c_str(), &hints, &found);
  if (resolved != 0 || found == nullptr) {
    return "name not resolved: " + target.host + " (" + gai_strerror(resolved) + ")";
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
  const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("cannot make a socket: ") + std::strerror(errno);
  int error = 0;
  if (connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      pollfd ready{fd, POLLOUT, 0};
      if (poll(&ready, 1, kConnectTimeoutSeconds * 1000) == 1) {
        socklen_t length = sizeof error;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      } else {
        error = ETIMEDOUT;
      }
    }
  }
  close(fd);
  if (error == ECONNREFUSED) return "connection refused by " + hostAndPort(target);
  if (error == 0) return "the connection to " + hostAndPort(target) + " failed, and a second attempt succeeded";
  return "cannot connect to " + hostAndPort(target) + ": " + std::strerror(error);
}

std::string opensslErrorText(unsigned long error) {
  if (error == 0) return "the server ended the handshake";
  char text[256];
  ERR_error_string_n(error, text, sizeof text);
  return text;
}

// The line that follows "Status: No response": what kept the answer away.
std::string noResponseCause(const httplib::Result& result, const SupabaseTarget& target,
                            std::chrono::steady_clock::duration waited) {
  switch (result.error()) {
    case httplib::Error::Connection:
      return connectionFailureCause(target);
    case httplib::Error::ConnectionTimeout:
      return "timed out after " + std::to_string(kConnectTimeoutSeconds) + " s connecting to " + hostAndPort(target);
    case httplib::Error::SSLServerVerification:
      return "certificate verify failed: " +
             std::string(X509_verify_cert_error_string(static_cast<long>(result.ssl_backend_error())));
    case httplib::Error::SSLServerHostnameVerification:
      return "certificate verify failed: the certificate of " + hostAndPort(target) + " does not name " +
             target.host;
    case httplib::Error::SSLConnection:
      return "TLS handshake with " + hostAndPort(target) + " failed: " + opensslErrorText(result.ssl_backend_error());
    case httplib::Error::InvalidHeaders:
      return "SUPABASE_API_KEY holds a character that an HTTP header cannot carry";
    case httplib::Error::Read:
      if (waited >= std::chrono::seconds(kReadTimeoutSeconds)) {
        return "timed out after " + std::to_string(kReadTimeoutSeconds) + " s waiting for the answer of " +
               hostAndPort(target);
      }
      return hostAndPort(target) + " closed the connection before it answered";
    default:
      return httplib::to_string(result.error());
  }
}

// Calls `addRow` for each row of a reply: an array's elements, an object's
// member values in name order, nothing for null, a scalar as itself. Returns
// the number of rows.
template <typename AddRow>
std::size_t forEachRow(const nlohmann::json& reply, AddRow&& addRow) {
  if (reply.is_null()) return 0;
  if (!reply.is_structured()) {
    addRow(reply);
    return 1;
  }
  for (const nlohmann::json& row : reply) addRow(row);  // std::map order for an object
  return reply.size();
}

const std::string& requireStringMember(const nlohmann::json& row, const char* name) {
  if (!row.is_object()) throw std::runtime_error("row is not an object");
  return row.at(name).get_ref<const std::string&>();
}

void addTokenRow(const nlohmann::json& row, std::unordered_set<std::string>& tokens) {
  tokens.insert(requireStringMember(row, "token"));
}

void addRouteRow(const nlohmann::json& row, RouteMap& routes) {
  const std::string& token = requireStringMember(row, "token");
  const std::string& instanceId = requireStringMember(row, "instance_id");
  const std::string& localAddress = requireStringMember(row, "local_address");
  routes[instanceId] = RouteInfo{token, localAddress};
}

// GETs `resource` (a path below the project's base with a query that orders
// the rows) page by page with PostgREST's limit and offset, and hands every
// row to `addRow`. The first page also asks for the total, which a project
// whose max_rows is below the page size needs to be read to its end; without
// a total, a page shorter than asked is the last. Writes the status line
// itself and returns false when a page fails; the caller's rows are then
// incomplete and must be dropped.
template <typename AddRow>
bool fetchAllPages(const SupabaseConfig& config, const std::string& resource, const std::string& noun,
                   AddRow&& addRow) {
  const SupabaseTarget target = splitSupabaseUrl(config.url);
  // Left at the library's defaults, the client verifies the certificate chain
  // and the host name against OpenSSL's default verify paths, so the system
  // trust store applies and SSL_CERT_FILE or SSL_CERT_DIR can replace it.
  httplib::SSLClient client(target.host, target.port);
  client.set_connection_timeout(kConnectTimeoutSeconds, 0);
  client.set_read_timeout(kReadTimeoutSeconds, 0);
  client.set_keep_alive(true);  // the pages of one load share a connection
  std::optional<std::size_t> total;
  std::size_t received = 0;
  for (std::size_t page = 0; page < kMaxPages; ++page) {
    httplib::Headers headers{
        {"apikey", fieldValue(config.apiKey)},
        {"Authorization", fieldValue("Bearer " + config.apiKey)},
        {"Content-Type", "application/json"},
    };
    if (page == 0) headers.emplace("Prefer", "count=exact");
    const std::string path = target.basePath + resource + "&limit=" + std::to_string(kSupabasePageRows) +
                             "&offset=" + std::to_string(received);
    const auto sent = std::chrono::steady_clock::now();
    httplib::Result result = client.Get(path, headers);
    const std::string failed = "Failed to fetch " + noun + " from Supabase. Status: ";
    if (!result) {
      // One write for both lines, so that the other load's lines cannot
      // come between them.
      writeLine(std::cerr, failed + "No response\n" +
                               noResponseCause(result, target, std::chrono::steady_clock::now() - sent));
      return false;
    }
    if (result->status != 200 && result->status != 206) {
      writeLine(std::cerr, failed + std::to_string(result->status));
      return false;
    }
    const nlohmann::json reply = nlohmann::json::parse(result->body);
    const std::size_t rows = forEachRow(reply, addRow);
    received += rows;
    if (page == 0) total = contentRangeTotal(result->get_header_value("Content-Range"));
    if (!reply.is_array()) return true;  // not a page of rows: the whole answer
    if (total ? received >= *total || rows == 0 : rows < kSupabasePageRows) return true;
  }
  throw std::runtime_error("more than " + std::to_string(kMaxPages) + " pages");
}

// One load of either table: every page, then one replacement of the whole
// store or table, the lines that tell how it went, and the metrics record.
template <typename Table, typename AddRow, typename Replace>
bool loadTable(const SupabaseConfig& config, LoadTable kind, const std::string& resource, AddRow addRow,
               Replace replace, Metrics* metrics) {
  const std::string noun = kind == LoadTable::Tokens ? "tokens" : "routes";
  bool loaded = false;
  bool answeredEmptyFirst = false;
  std::size_t count = 0;
  if (!startsWithHttps(config.url)) {
    writeLine(std::cerr, "Invalid Supabase URL: must start with https://");
  } else {
    try {
      Table table;
      if (fetchAllPages(config, resource, noun, [&](const nlohmann::json& row) { addRow(row, table); })) {
        if (table.empty()) {
          writeLine(std::cerr, "No valid " + noun + " found in Supabase response");
          // A new project with no rows yet has answered all the same: its
          // first such answer counts as a good load, which readiness waits
          // for. Later empty answers, which leave older rows in force, count
          // as failures.
          answeredEmptyFirst = metrics != nullptr && !metrics->hasLoaded(kind);
        } else {
          count = table.size();
          replace(std::move(table));
          writeLine(std::cout, "Successfully loaded " + std::to_string(count) + " " + noun + " from Supabase");
          loaded = true;
        }
      }
    } catch (const std::exception& error) {
      writeLine(std::cerr, "Exception while fetching " + noun + " from Supabase: " + error.what());
    }
  }
  if (metrics != nullptr) metrics->recordLoad(kind, loaded || answeredEmptyFirst, loaded ? count : 0);
  return loaded;
}

void waitForNextRefresh(const std::atomic<bool>* running) {
  for (int round = 0; round < kRefreshWaitRounds && running->load(); ++round) {
    timespec remaining{1, 0};
    while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
    }
  }
}

template <typename Load>
void refreshLoop(const std::atomic<bool>* running, Load load, const char* refreshingLine, const char* failedLine) {
  load();
  while (running->load()) {
    waitForNextRefresh(running);
    if (!running->load()) break;
    writeLine(std::cout, refreshingLine);
    if (!load()) writeLine(std::cerr, failedLine);
  }
}

}  // namespace

SupabaseTarget splitSupabaseUrl(const std::string& url) {
  if (!startsWithHttps(url)) throw std::invalid_argument("SUPABASE_URL must start with https://");
  const std::size_t hostStart = sizeof kHttpsScheme - 1;
  const std::size_t slash = url.find('/', hostStart);
  const std::string authority =
      url.substr(hostStart, slash == std::string::npos ? std::string::npos : slash - hostStart);
  SupabaseTarget target;
  if (slash != std::string::npos) {
    std::size_t end = url.find_last_not_of('/');
    if (end >= slash) target.basePath = url.substr(slash, end - slash + 1);
  }
  std::size_t portColon;
  if (!authority.empty() && authority[0] == '[') {  // [IPv6 literal]
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) throw std::invalid_argument("unclosed [ in SUPABASE_URL");
    target.host = authority.substr(1, close - 1);
    portColon = close + 1;
    if (portColon < authority.size() && authority[portColon] != ':') {
      throw std::invalid_argument("text after ] in SUPABASE_URL");
    }
  } else {
    portColon = authority.find(':');
    target.host = authority.substr(0, portColon);
  }
  if (target.host.empty()) throw std::invalid_argument("no host in SUPABASE_URL");
  if (portColon < authority.size()) target.port = parsePort(authority.substr(portColon + 1));
  return target;
}

std::optional<std::size_t> contentRangeTotal(const std::string& contentRange) {
  const std::size_t slash = contentRange.find('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::string total = contentRange.substr(slash + 1);
  if (total.empty() || total.size() > 18 || total.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(std::stoull(total));
}

std::unordered_set<std::string> parseTokenReply(const std::string& body) {
  std::unordered_set<std::string> tokens;
  forEachRow(nlohmann::json::parse(body), [&](const nlohmann::json& row) { addTokenRow(row, tokens); });
  return tokens;
}

RouteMap parseRouteReply(const std::string& body) {
  RouteMap routes;
  forEachRow(nlohmann::json::parse(body), [&](const nlohmann::json& row) { addRouteRow(row, routes); });
  return routes;
}

bool fetchTokensFromSupabase(TokenValidator* tokens, const SupabaseConfig* config, Metrics* metrics) {
  return loadTable<std::unordered_set<std::string>>(
      *config, LoadTable::Tokens, "/rest/v1/" + config->tokenTable + "?select=token&order=token", addTokenRow,
      [tokens](std::unordered_set<std::string>&& loaded) { tokens->updateTokens(std::move(loaded)); }, metrics);
}

// The order names every column, so that rows of the same instance id (which
// a procedure may return; the last one counts) also keep one order between
// pages.
bool fetchRoutesFromSupabase(AddressRouter* routes, const SupabaseConfig* config, Metrics* metrics) {
  return loadTable<RouteMap>(
      *config, LoadTable::Routes,
      "/rest/v1/rpc/" + config->tokenInstanceJoinFunc + "?order=instance_id,token,local_address", addRouteRow,
      [routes](RouteMap&& loaded) { routes->updateRoutes(std::move(loaded)); }, metrics);
}

void tokenSyncLoop(TokenValidator* tokens, const SupabaseConfig* config, const std::atomic<bool>* running,
                   Metrics* metrics) {
  refreshLoop(
      running, [&] { return fetchTokensFromSupabase(tokens, config, metrics); }, "Refreshing tokens from Supabase...",
      "Failed to refresh tokens, keeping existing tokens");
}

void routeSyncLoop(AddressRouter* routes, const SupabaseConfig* config, const std::atomic<bool>* running,
                   Metrics* metrics) {
  refreshLoop(
      running, [&] { return fetchRoutesFromSupabase(routes, config, metrics); }, "Refreshing routes from Supabase...",
      "Failed to refresh routes, keeping existing routes");
}

}  // namespace zerith
