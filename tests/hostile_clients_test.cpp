// Clients that send what no honest client would: oversized and flooding
// headers, broken or endless chunked bodies, smuggling attempts, duplicate
// credentials and a TLS handshake cut short. Each gets a clean error or the
// gateway's usual answer, nothing extra reaches the instance, and the next
// honest SDK request is served, over plain HTTP and over TLS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "support/raw_http.h"
#include "support/running_proxy.h"
#include "support/test_certificates.h"

namespace zerith {
namespace {

using namespace std::chrono_literals;
using testing::RunningProxy;
using testing::sendRawRequest;
using testing::statusOf;

constexpr char kProxyHost[] = "127.0.0.1";
constexpr int kProxyPort = 8080;
constexpr int kTlsProxyPort = 8443;
constexpr char kInstanceHost[] = "127.0.0.2";
constexpr int kSdkPort = 6666;
constexpr char kToken[] = "token-1";
constexpr char kInstance[] = "inst1";

// The SDK port of instance inst1: answers every POST with its target and body
// and keeps a log of what arrived.
class RecordingInstance {
 public:
  struct Received {
    std::string target;
    std::string body;
  };

  RecordingInstance() {
    server_.Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back({request.target, request.body});
      }
      response.set_content("instance: " + request.target + " " + request.body, "text/plain");
    });
    if (!server_.bind_to_port(kInstanceHost, kSdkPort)) throw std::runtime_error("cannot bind the instance port");
    listener_ = std::thread([this] { server_.listen_after_bind(); });
    server_.wait_until_ready();
  }
  ~RecordingInstance() {
    server_.stop();
    listener_.join();
  }

  std::vector<Received> received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  httplib::Server server_;
  std::thread listener_;
  mutable std::mutex mutex_;
  std::vector<Received> received_;
};

DeploymentSettings testSettings() {
  return DeploymentSettings{"https://console.example.com", ".example.com", {kToken}};
}

void routeInstance(HttpProxyBase& proxy) {
  proxy.getAddressRouter()->updateRoutes(RouteMap{{kInstance, RouteInfo{kToken, kInstanceHost}}});
}

std::string countedBody(int round) { return "{\"round\":" + std::to_string(round) + "}"; }

// The honest request every case ends with: an SDK POST that the instance must
// receive and answer.
template <typename Client>
void expectHonestRequestServed(Client& client, const RecordingInstance& instance, int round) {
  std::size_t before = instance.received().size();
  const std::string body = countedBody(round);
  httplib::Result result = client.Post(
      "/sdk/query",
      httplib::Headers{{"Authorization", std::string("Bearer ") + kToken}, {"Zerith-Instance-Id", kInstance}}, body,
      "application/json");
  ASSERT_TRUE(result) << "round " << round << ": " << httplib::to_string(result.error());
  EXPECT_EQ(result->status, 200) << "round " << round;
  EXPECT_EQ(result->body, "instance: /query " + body);
  std::vector<RecordingInstance::Received> received = instance.received();
  ASSERT_EQ(received.size(), before + 1) << "round " << round;
  EXPECT_EQ(received.back().body, body);
}

// Reads through `readSome(buffer, size, timeLeft)` (bytes read, 0 once the
// peer has closed, -1 when the time ran out) until the peer closes (true) or
// `timeout` passes (false); what was read goes to `answer`.
template <typename ReadSome>
bool readUntilClosedWithin(std::chrono::milliseconds timeout, std::string& answer, ReadSome readSome) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    ssize_t n = readSome(buffer, sizeof buffer, left);
    if (n < 0) return false;
    if (n == 0) return true;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
}

// A raw TCP connection for clients that stall or stop half-way.
class RawConnection {
 public:
  RawConnection(const std::string& host, int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot connect to " + host);
    }
  }
  ~RawConnection() { close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  int fd() const { return fd_; }

  void send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      sent += static_cast<std::size_t>(n);
    }
  }

  // The same bytes in sends of `pieceBytes` each, back to back.
  void sendInPieces(const std::string& bytes, std::size_t pieceBytes) {
    for (std::size_t at = 0; at < bytes.size(); at += pieceBytes) send(bytes.substr(at, pieceBytes));
  }

  // Reads until the peer closes (true) or `timeout` passes (false); what was
  // read goes to `answer`.
  bool readUntilClosed(std::chrono::milliseconds timeout, std::string& answer) {
    return readUntilClosedWithin(timeout, answer, [this](char* buffer, std::size_t size, std::chrono::milliseconds left) {
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return ssize_t{-1};
      return std::max(recv(fd_, buffer, size, 0), ssize_t{0});
    });
  }

 private:
  int fd_;
};

// The same over TLS, verifying the gateway's certificate: the bytes given are
// sent as they are, in as few records as OpenSSL makes of them.
class RawTlsConnection {
 public:
  RawTlsConnection(const std::string& host, int port, const std::string& caCertificate)
      : tcp_(host, port), context_(SSL_CTX_new(TLS_client_method())) {
    if (!context_ || SSL_CTX_load_verify_locations(context_.get(), caCertificate.c_str(), nullptr) != 1) {
      throw std::runtime_error("cannot load the test CA");
    }
    SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
    ssl_.reset(SSL_new(context_.get()));
    if (!ssl_ || SSL_set_fd(ssl_.get(), tcp_.fd()) != 1 ||
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host.c_str()) != 1 || SSL_connect(ssl_.get()) != 1) {
      throw std::runtime_error("TLS handshake with " + host + " failed");
    }
  }

  void send(const std::string& bytes) {
    if (SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(bytes.size())) {
      throw std::runtime_error("TLS write failed");
    }
  }

  // The same bytes in records of `pieceBytes` each, back to back, so that
  // several records (and a head cut across two) reach the gateway at once.
  void sendInPieces(const std::string& bytes, std::size_t pieceBytes) {
    for (std::size_t at = 0; at < bytes.size(); at += pieceBytes) send(bytes.substr(at, pieceBytes));
  }

  // Reads until the peer closes (true) or `timeout` passes (false).
  bool readUntilClosed(std::chrono::milliseconds timeout, std::string& answer) {
    return readUntilClosedWithin(timeout, answer, [this](char* buffer, std::size_t size, std::chrono::milliseconds left) {
      // A record that arrives only in part must not block past the deadline.
      timeval limit{static_cast<time_t>(left.count() / 1000), static_cast<suseconds_t>(left.count() % 1000 * 1000)};
      setsockopt(tcp_.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      if (SSL_pending(ssl_.get()) == 0) {
        pollfd pfd{tcp_.fd(), POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return ssize_t{-1};
      }
      int n = SSL_read(ssl_.get(), buffer, static_cast<int>(size));
      if (n > 0) return ssize_t{n};
      int error = SSL_get_error(ssl_.get(), n);
      bool closed = error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && errno != EAGAIN);
      return closed ? ssize_t{0} : ssize_t{-1};
    });
  }

 private:
  struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  };
  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  RawConnection tcp_;
  std::unique_ptr<SSL_CTX, ContextFree> context_;
  std::unique_ptr<SSL, SslFree> ssl_;
};

// The gateway under test with an honest client and raw connections, in its
// plain and in its TLS flavour.
struct PlainGateway {
  static constexpr const char* kName = "Http";
  RunningProxy<> gateway{kProxyHost, kProxyPort, testSettings()};
  httplib::Client client{kProxyHost, kProxyPort};
  std::unique_ptr<RawConnection> connect() const { return std::make_unique<RawConnection>(kProxyHost, kProxyPort); }
};

struct TlsGateway {
  static constexpr const char* kName = "Https";
  testing::TestCertificates pki = testing::makeTestCertificates({"localhost", "IP:127.0.0.1"});
  RunningProxy<httplib::SSLServer> gateway{kProxyHost, kTlsProxyPort, testSettings(), pki.serverCertificate,
                                           pki.serverKey};
  httplib::SSLClient client{kProxyHost, kTlsProxyPort};
  TlsGateway() { client.set_ca_cert_path(pki.caCertificate); }
  std::unique_ptr<RawTlsConnection> connect() const {
    return std::make_unique<RawTlsConnection>(kProxyHost, kTlsProxyPort, pki.caCertificate);
  }
};

template <typename Gateway>
class HostileClientsOverTest : public ::testing::Test {};

struct GatewayFlavourName {
  template <typename Gateway>
  static std::string GetName(int) {
    return Gateway::kName;
  }
};

using GatewayFlavours = ::testing::Types<PlainGateway, TlsGateway>;
TYPED_TEST_SUITE(HostileClientsOverTest, GatewayFlavours, GatewayFlavourName);

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

std::string sdkHead(const std::string& extraHeaders) {
  return std::string("POST /sdk/query HTTP/1.1\r\nHost: gateway.example.com\r\n") + extraHeaders;
}

std::string credentials() {
  return std::string("Authorization: Bearer ") + kToken + "\r\nZerith-Instance-Id: " + kInstance + "\r\n";
}

// A request whose body is itself a complete SDK request; if the gateway ever
// took those bytes as a request of their own, the instance would see the
// target /smuggled.
const std::string kSmuggledRequest =
    "POST /sdk/smuggled HTTP/1.1\r\nHost: gateway.example.com\r\n" + credentials() + "Content-Length: 0\r\n\r\n";

struct HostileCase {
  const char* name;
  std::string bytes;
  int status;            // the single answer's status
  int instanceRequests;  // how many requests the instance receives
};

std::vector<HostileCase> hostileCases() {
  std::string floodHeaders;
  for (int i = 0; i < 200; ++i) floodHeaders += "X-Flood-" + std::to_string(i) + ": v\r\n";
  const std::string chunkedSmuggle = "0\r\n\r\n" + kSmuggledRequest;
  return {
      {"oversized header",
       sdkHead(credentials() + "X-Big: " + std::string(9000, 'a') + "\r\nContent-Length: 2\r\n\r\n{}"), 400, 0},
      {"oversized request line",
       "POST /sdk/" + std::string(9000, 'q') + " HTTP/1.1\r\nHost: g\r\n" + credentials() + "Content-Length: 0\r\n\r\n",
       414, 0},
      {"header flood", sdkHead(credentials() + floodHeaders + "Content-Length: 2\r\n\r\n{}"), 400, 0},
      {"negative chunk size", sdkHead(credentials() + "Transfer-Encoding: chunked\r\n\r\n-5\r\nhello\r\n0\r\n\r\n"),
       400, 0},
      {"chunk size beyond 64 bits",
       sdkHead(credentials() + "Transfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\nhello\r\n0\r\n\r\n"), 400, 0},
      {"Content-Length with Transfer-Encoding",
       sdkHead(credentials() + "Content-Length: " + std::to_string(chunkedSmuggle.size()) +
               "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedSmuggle),
       400, 0},
      {"Transfer-Encoding with Content-Length",
       sdkHead(credentials() + "Transfer-Encoding: chunked\r\nContent-Length: " +
               std::to_string(chunkedSmuggle.size()) + "\r\n\r\n" + chunkedSmuggle),
       400, 0},
      // The web route without a cookie: opening the missing cookie fails, which
      // gives the exception reply; the body is read and dropped with the request.
      {"GET with a body carrying a request",
       "GET /page HTTP/1.1\r\nHost: inst1.example.com\r\nContent-Length: " + std::to_string(kSmuggledRequest.size()) +
           "\r\n\r\n" + kSmuggledRequest,
       500, 0},
      // A credential given twice could be checked in one form and used in the other.
      {"Authorization twice, wrong one last",
       sdkHead(credentials() + "Authorization: Bearer wrong\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"), 400,
       0},
      {"Authorization twice, right one last",
       sdkHead("Authorization: Bearer wrong\r\n" + credentials() + "Content-Length: 2\r\nConnection: close\r\n\r\n{}"),
       400, 0},
      {"Zerith-Instance-Id twice, unknown one last",
       sdkHead(credentials() + "Zerith-Instance-Id: inst9\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"), 400,
       0},
      {"Zerith-Instance-Id twice, routed one last",
       sdkHead("Zerith-Instance-Id: inst9\r\n" + credentials() + "Content-Length: 2\r\nConnection: close\r\n\r\n{}"),
       400, 0},
  };
}

TYPED_TEST(HostileClientsOverTest, EachGetsOneCleanAnswerAndTheNextRequestIsServed) {
  RecordingInstance instance;
  TypeParam flavour;
  routeInstance(flavour.gateway.proxy());

  int round = 0;
  for (const HostileCase& c : hostileCases()) {
    SCOPED_TRACE(c.name);
    std::size_t before = instance.received().size();
    auto connection = flavour.connect();
    connection->send(c.bytes);
    // Read until the gateway closes the connection (at the latest when the
    // kept-alive connection times out), so any answer to a second request
    // hidden in the bytes would be seen too.
    std::string answer;
    EXPECT_TRUE(connection->readUntilClosed(20s, answer));
    EXPECT_EQ(statusOf(answer), c.status) << answer.substr(0, 200);
    EXPECT_EQ(countOf(answer, "HTTP/1.1 "), 1u) << answer;
    std::vector<RecordingInstance::Received> received = instance.received();
    ASSERT_EQ(received.size(), before + static_cast<std::size_t>(c.instanceRequests));
    for (std::size_t i = before; i < received.size(); ++i) {
      EXPECT_EQ(received[i].target, "/query");
      EXPECT_EQ(received[i].body, "{}");
    }
    expectHonestRequestServed(flavour.client, instance, ++round);
  }
  for (const RecordingInstance::Received& r : instance.received()) EXPECT_NE(r.target, "/smuggled");
}

// Not hostile but rare: requests sent back to back on one connection without
// waiting for answers (HTTP/1.1 pipelining). Each is answered, in order, and
// none is lost with the bytes that arrived together with the one before; but
// after an answer that ends the connection nothing behind it is served.
TYPED_TEST(HostileClientsOverTest, PipelinedRequestsAreEachAnsweredInOrder) {
  RecordingInstance instance;
  TypeParam flavour;
  routeInstance(flavour.gateway.proxy());

  std::string bytes;
  for (int round = 1; round <= 3; ++round) {
    const std::string body = countedBody(round);
    bytes += sdkHead(credentials() + "Content-Length: " + std::to_string(body.size()) + "\r\n" +
                     (round == 3 ? "Connection: close\r\n" : "") + "\r\n" + body);
  }
  // At once, then cut into small pieces (over TLS, records) that arrive
  // together: what the gateway reads past one request is kept for the next.
  for (std::size_t pieceBytes : {bytes.size(), std::size_t{100}}) {
    SCOPED_TRACE("sent in pieces of " + std::to_string(pieceBytes) + " bytes");
    auto connection = flavour.connect();
    connection->sendInPieces(bytes, pieceBytes);
    std::string answer;
    ASSERT_TRUE(connection->readUntilClosed(20s, answer));
    EXPECT_EQ(countOf(answer, "HTTP/1.1 200 "), 3u) << answer;
    std::size_t first = answer.find("instance: /query " + countedBody(1));
    std::size_t second = answer.find("instance: /query " + countedBody(2));
    std::size_t third = answer.find("instance: /query " + countedBody(3));
    ASSERT_NE(third, std::string::npos) << answer;
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
  }
  ASSERT_EQ(instance.received().size(), 6u);

  // An error answer says "Connection: close"; the client will send the
  // request behind it again, so the gateway must not have forwarded it.
  auto refused = flavour.connect();
  refused->send(sdkHead("Authorization: Bearer wrong\r\nZerith-Instance-Id: inst1\r\nContent-Length: 2\r\n\r\n{}") +
                sdkHead(credentials() + "Content-Length: 2\r\n\r\n{}"));
  std::string answer;
  ASSERT_TRUE(refused->readUntilClosed(20s, answer));
  EXPECT_EQ(statusOf(answer), 403) << answer;
  EXPECT_EQ(countOf(answer, "HTTP/1.1 "), 1u) << answer;
  EXPECT_EQ(instance.received().size(), 6u);
}

// A client that starts a chunked body and never finishes it falls below the
// minimum body rate a second after it began, which ends the request with 408;
// other clients are served meanwhile, and the instance never sees the end of
// the partial request.
TEST(HostileClientsTest, ChunkedBodyThatNeverEndsIsCutOffAtTheMinimumRate) {
  RecordingInstance instance;
  PlainGateway plain;
  routeInstance(plain.gateway.proxy());
  httplib::Client& client = plain.client;

  RawConnection stalled(kProxyHost, kProxyPort);
  stalled.send(sdkHead(credentials() + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n400\r\npartial"));
  auto started = std::chrono::steady_clock::now();
  expectHonestRequestServed(client, instance, 1);

  std::string answer;
  ASSERT_TRUE(stalled.readUntilClosed(30s, answer)) << "the stalled connection was never closed";
  auto held = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(statusOf(answer), 408) << answer;
  EXPECT_LT(held, 5s);
  EXPECT_EQ(instance.received().size(), 1u);
  expectHonestRequestServed(client, instance, 2);
}

// The start of a TLS 1.2/1.3 ClientHello record: record header announcing 512
// bytes, handshake header, client version and part of the random.
std::string partialClientHello() {
  const unsigned char bytes[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03,
                                 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a};
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

TEST(HostileClientsTest, TruncatedTlsHandshakeIsDroppedAndTheNextClientServed) {
  RecordingInstance instance;
  TlsGateway tls;
  ASSERT_TRUE(tls.gateway.proxy().isValid());
  routeInstance(tls.gateway.proxy());
  httplib::SSLClient& client = tls.client;

  // Part of a ClientHello, then the client hangs up.
  {
    RawConnection connection(kProxyHost, kTlsProxyPort);
    connection.send(partialClientHello());
  }
  expectHonestRequestServed(client, instance, 1);

  // Part of a ClientHello, then the client waits: the server gives up on the
  // handshake and closes the connection without an answer.
  RawConnection stalled(kProxyHost, kTlsProxyPort);
  stalled.send(partialClientHello());
  expectHonestRequestServed(client, instance, 2);
  std::string answer;
  EXPECT_TRUE(stalled.readUntilClosed(30s, answer)) << "the half-open handshake was never closed";
  EXPECT_EQ(answer, "");

  // Plain HTTP on the TLS port is not a handshake either.
  EXPECT_EQ(
      statusOf(sendRawRequest(kProxyHost, kTlsProxyPort, sdkHead(credentials() + "Content-Length: 0\r\n\r\n"), 10s)),
      -1);
  expectHonestRequestServed(client, instance, 3);
  EXPECT_EQ(instance.received().size(), 3u);
}

}  // namespace
}  // namespace zerith
