// HTTP/2 clients of an in-process gateway (plain with prior knowledge, and
// TLS with ALPN) against instance stand-ins on 127.0.0.2: curl and nghttp as
// real clients, and small raw-frame clients for the attacks.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <fcntl.h>
#include <nghttp2/nghttp2.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/deployment_settings.h"
#include "proxy/http/engine.h"
#include "proxy/http2/http2_session.h"
#include "proxy/http2/http2_stream.h"
#include "support/child_process.h"
#include "support/instance_server.h"
#include "support/rest_standin.h"
#include "support/running_proxy.h"
#include "support/test_certificates.h"

namespace zerith {
namespace {

using testing::InstanceReply;
using testing::InstanceServer;
using testing::RunningProxy;
using testing::runToCompletion;
using namespace std::chrono_literals;

constexpr int kPlainPort = 8080;
constexpr int kTlsPort = 8443;
constexpr int kSdkPort = 6666;
constexpr int kWebPort = 5001;
constexpr char kOrigin[] = "https://console.gw.test";
constexpr char kToken[] = "token-a";
constexpr char kOtherToken[] = "token-b";
constexpr char kHomeAddress[] = "127.0.0.2";

struct CurlAnswer {
  int status = 0;
  std::string version;  // "1.1" or "2"
  std::string body;
  std::string headers;
};

// Runs curl with `args` against `url`; the status, the protocol and the body.
CurlAnswer curl(const std::vector<std::string>& args, const std::string& url, const std::string& caFile = "") {
  std::string scratch = testing::makeTempDirectory();
  std::vector<std::string> all = {"-s", "-o", scratch + "/body", "-D", scratch + "/headers", "-w",
                                  "%{http_code} %{http_version}", "--max-time", "20"};
  if (!caFile.empty()) all.insert(all.end(), {"--cacert", caFile});
  all.insert(all.end(), args.begin(), args.end());
  all.push_back(url);
  testing::RunResult run = runToCompletion("/usr/bin/curl", all, {}, std::chrono::seconds(30));
  CurlAnswer answer;
  std::size_t space = run.output.find(' ');
  if (space != std::string::npos) {
    answer.status = std::atoi(run.output.substr(0, space).c_str());
    answer.version = run.output.substr(space + 1);
  }
  std::ifstream body(scratch + "/body", std::ios::binary);
  answer.body.assign(std::istreambuf_iterator<char>(body), {});
  std::ifstream headers(scratch + "/headers", std::ios::binary);
  answer.headers.assign(std::istreambuf_iterator<char>(headers), {});
  return answer;
}

// An SDK instance stand-in on 127.0.0.2:6666 that holds every request until
// it holds `gather` of them or release() is called, then answers each with
// "answered <path>"; one that waited in vain answers "alone".
class HeldInstance {
 public:
  static constexpr int kMaxHeld = 40;

  explicit HeldInstance(int gather = kMaxHeld + 1) : gather(gather) {
    server.new_task_queue = [] { return new httplib::ThreadPool(kMaxHeld + 4); };
    // The port may still be in TIME_WAIT from an earlier test's instance in
    // this process; the library sets SO_REUSEPORT alone, which such sockets
    // block, so SO_REUSEADDR is set as every other stand-in here sets it.
    server.set_socket_options([](socket_t fd) {
      int yes = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
      std::unique_lock<std::mutex> lock(mutex);
      ++held;
      changed.notify_all();
      bool answered = changed.wait_for(lock, 20s, [&] { return released || held >= this->gather; });
      response.set_content(answered ? "answered " + request.path : "alone", "text/plain");
    });
    bound = server.bind_to_port(kHomeAddress, kSdkPort);
    if (bound) {
      listener = std::thread([this] { server.listen_after_bind(); });
      server.wait_until_ready();
    }
  }
  ~HeldInstance() {
    release();
    server.stop();
    if (listener.joinable()) listener.join();
  }

  bool waitForHeld(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return held >= count; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
  // Holds again, from no request.
  void holdAgain() {
    std::lock_guard<std::mutex> lock(mutex);
    released = false;
    held = 0;
  }

  bool bound = false;

 private:
  const int gather;
  httplib::Server server;
  std::thread listener;
  std::mutex mutex;
  std::condition_variable changed;
  int held = 0;
  bool released = false;
};

class Http2Test : public ::testing::Test {
 protected:
  Http2Test()
      : certificates(testing::makeTestCertificates({"gw.test", "*.gw.test", "IP:127.0.0.1"})),
        settings{kOrigin, ".gw.test", {kToken, kOtherToken}},
        plain("127.0.0.1", kPlainPort, settings),
        tls("127.0.0.1", kTlsPort, settings, certificates.serverCertificate.c_str(), certificates.serverKey.c_str()) {
    for (auto* router : {plain.proxy().getAddressRouter(), tls.proxy().getAddressRouter()}) {
      router->updateRoutes({{"inst1", {kToken, kHomeAddress}}, {"inst2", {kOtherToken, "127.0.0.3"}}});
    }
    session = sessionFrom(plainUrl("/auth"));
    tlsSession = sessionFrom("https://127.0.0.1:" + std::to_string(kTlsPort) + "/auth");
  }

  // Each gateway seals sessions under a key of its own.
  std::string sessionFrom(const std::string& url) const {
    CurlAnswer auth = curl({"-H", std::string("Authorization: Bearer ") + kToken}, url, certificates.caCertificate);
    std::size_t start = auth.headers.find("session=");
    if (start == std::string::npos) return std::string();
    return auth.headers.substr(start + 8, auth.headers.find(';', start) - start - 8);
  }

  static std::string plainUrl(const std::string& path) { return "http://127.0.0.1:" + std::to_string(kPlainPort) + path; }

  testing::TestCertificates certificates;
  DeploymentSettings settings;
  RunningProxy<> plain;
  RunningProxy<httplib::SSLServer> tls;
  std::string session;
  std::string tlsSession;
};

TEST_F(Http2Test, TlsOffersH2ByAlpnAndPlainHttpTakesPriorKnowledge) {
  ASSERT_FALSE(session.empty());
  InstanceServer web(kHomeAddress, kWebPort, InstanceReply{200, {{"Content-Type", "text/plain"}}, "hello"});
  ASSERT_FALSE(tlsSession.empty());
  const std::vector<std::string> overTls = {"--resolve", "inst1.gw.test:8443:127.0.0.1", "-H",
                                            "Cookie: session=" + tlsSession};
  const std::vector<std::string> overPlain = {"-H", "Host: inst1.gw.test", "-H", "Cookie: session=" + session};
  const std::string tlsUrl = "https://inst1.gw.test:8443/data";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool tls;
    const char* version;
  };
  const Case cases[] = {
      {"ALPN h2", {"--http2"}, true, "2"},
      {"ALPN http/1.1", {"--http1.1"}, true, "1.1"},
      {"prior knowledge", {"--http2-prior-knowledge"}, false, "2"},
      // No Upgrade: h2c; the request is served as HTTP/1.1.
      {"upgrade asked", {"--http2"}, false, "1.1"},
      {"HTTP/1.1", {"--http1.1"}, false, "1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    const std::vector<std::string>& credentials = c.tls ? overTls : overPlain;
    args.insert(args.end(), credentials.begin(), credentials.end());
    CurlAnswer answer = curl(args, c.tls ? tlsUrl : plainUrl("/data"), certificates.caCertificate);
    EXPECT_EQ(answer.version, c.version);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "hello");
  }
}

// Every route and refusal answers over HTTP/2 as it does over HTTP/1.1.
TEST_F(Http2Test, EveryRouteAndRefusalAnswersAsOverHttp11) {
  InstanceServer sdk(kHomeAddress, kSdkPort, InstanceReply{201, {{"Content-Type", "application/json"}}, "{\"rows\":1}"});
  InstanceServer web(kHomeAddress, kWebPort,
                     InstanceReply{200, {{"X-Chunked", "yes"}}, std::string(100000, 'w'), InstanceReply::Framing::chunked});
  const std::string bearer = std::string("Authorization: Bearer ") + kToken;
  const std::string cookie = "Cookie: session=" + session;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* path;
  };
  const Case cases[] = {
      {"auth without token", {}, "/auth"},
      {"auth", {"-H", bearer}, "/auth"},
      {"sdk forwarded", {"-H", bearer, "-H", "Zerith-Instance-Id: inst1", "--data-binary", "select 1"}, "/sdk/query?x=1"},
      {"sdk foreign instance", {"-H", bearer, "-H", "Zerith-Instance-Id: inst2", "--data-binary", "x"}, "/sdk/q"},
      {"sdk without token", {"-H", "Zerith-Instance-Id: inst1", "--data-binary", "x"}, "/sdk/q"},
      {"sdk bad token", {"-H", "Authorization: Bearer nope", "-H", "Zerith-Instance-Id: inst1", "-d", "x"}, "/sdk/q"},
      {"ambiguous credentials", {"-H", bearer, "-H", "Authorization: Bearer other", "-H", "Zerith-Instance-Id: inst1",
                                 "--data-binary", "x"}, "/sdk/q"},
      {"web GET chunked answer", {"-H", "Host: inst1.gw.test", "-H", cookie}, "/data?y=2"},
      {"web HEAD", {"-I", "-H", "Host: inst1.gw.test", "-H", cookie}, "/data"},
      {"web without session", {"-H", "Host: inst1.gw.test"}, "/data"},
      {"web other instance", {"-H", "Host: inst2.gw.test", "-H", cookie}, "/data"},
      {"web unknown instance", {"-H", "Host: nowhere.gw.test", "-H", cookie}, "/data"},
      {"preflight", {"-X", "OPTIONS", "-H", "Host: inst1.gw.test"}, "/data"},
      {"web POST", {"-H", "Host: inst1.gw.test", "-H", cookie, "--data-binary", "abc"}, "/rows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> h1 = c.args;
    h1.push_back("--http1.1");
    std::vector<std::string> h2 = c.args;
    h2.push_back("--http2-prior-knowledge");
    CurlAnswer overHttp11 = curl(h1, plainUrl(c.path));
    CurlAnswer overHttp2 = curl(h2, plainUrl(c.path));
    EXPECT_EQ(overHttp11.version, "1.1");
    EXPECT_EQ(overHttp2.version, "2");
    EXPECT_NE(overHttp2.status, 0);
    EXPECT_EQ(overHttp2.status, overHttp11.status);
    // curl -I writes the answer head where the body would go.
    const bool headOnly = std::find(c.args.begin(), c.args.end(), "-I") != c.args.end();
    if (!headOnly) {
      EXPECT_EQ(overHttp2.body, overHttp11.body);
    }
  }
  // No pseudo-header reached the instance, and it got its own Host.
  ASSERT_GE(sdk.requestCount(), 2u);
  for (const testing::HttpMessage& received : sdk.requests()) {
    EXPECT_EQ(received.value("Host"), std::string(kHomeAddress) + ":6666");
    for (const testing::HeaderLine& header : received.headers) EXPECT_NE(header.name[0], ':') << header.name;
    EXPECT_EQ(received.body, "select 1");
  }
}

// Several cookie fields are one Cookie header, joined with "; ", before the
// session is read and when forwarded.
TEST_F(Http2Test, CookieFieldsAreJoined) {
  InstanceServer web(kHomeAddress, kWebPort, InstanceReply{200, {}, "ok"});
  testing::RunResult run = runToCompletion(
      "/usr/bin/nghttp", {"-H", ":authority: inst1.gw.test", "-H", "cookie: theme=dark", "-H",
                          "cookie: session=" + session, "-H", "cookie: lang=en", plainUrl("/data")},
      {}, std::chrono::seconds(30));
  EXPECT_EQ(run.output, "ok");
  ASSERT_EQ(web.requestCount(), 1u);
  EXPECT_EQ(web.requests()[0].values("cookie"),
            std::vector<std::string>{"theme=dark; session=" + session + "; lang=en"});
}

// An instance that answers only once it holds all of them: the streams of one
// connection are forwarded at once, each on its own instance connection.
TEST_F(Http2Test, ParallelStreamsReachASlowInstanceTogether) {
  constexpr int kStreams = 12;
  HeldInstance instance(kStreams);
  ASSERT_TRUE(instance.bound);

  std::vector<std::string> args = {"-Z", "--parallel-max", "100", "--parallel-immediate", "--http2-prior-knowledge",
                                   "-s", "-H", std::string("Authorization: Bearer ") + kToken, "-H",
                                   "Zerith-Instance-Id: inst1", "-d", "x", "-w", "%{num_connects}\n",
                                   "--max-time", "30"};
  for (int i = 0; i < kStreams; ++i) args.push_back(plainUrl("/sdk/s" + std::to_string(i) + "/"));
  testing::RunResult run = runToCompletion("/usr/bin/curl", args, {}, std::chrono::seconds(40));
  for (int i = 0; i < kStreams; ++i) {
    EXPECT_NE(run.output.find("answered /s" + std::to_string(i) + "/"), std::string::npos) << i << run.output;
  }
  EXPECT_EQ(run.output.find("alone"), std::string::npos) << run.output;
}

// With GATEWAY_INSTANCE_KEEPALIVE, the streams of one connection, one after
// the other, are forwarded on one instance connection, as the requests of an
// HTTP/1.1 connection are: the end of each answer closes its stream, which
// is no failure to write it.
TEST_F(Http2Test, SequentialStreamsShareOneInstanceConnection) {
  constexpr int kStreams = 10;
  constexpr int kReusingPort = 8444;
  httplib::Server instance;
  std::mutex mutex;
  std::set<int> instanceConnections;  // by the gateway's port
  instance.set_socket_options([](socket_t fd) {
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  instance.Post(".*", [&](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard<std::mutex> lock(mutex);
    instanceConnections.insert(request.remote_port);
    response.set_content("answered " + request.path, "text/plain");
  });
  ASSERT_TRUE(instance.bind_to_port(kHomeAddress, kSdkPort));
  std::thread listener([&] { instance.listen_after_bind(); });
  instance.wait_until_ready();

  DeploymentSettings reusing = settings;
  reusing.instanceKeepAlive = 4;
  {
    // Over TLS: curl sends the requests after the first on a connection of
    // prior knowledge nowhere.
    RunningProxy<httplib::SSLServer> gateway("127.0.0.1", kReusingPort, reusing,
                                             certificates.serverCertificate.c_str(), certificates.serverKey.c_str());
    gateway.proxy().getAddressRouter()->updateRoutes({{"inst1", {kToken, kHomeAddress}}});
    std::vector<std::string> args = {"--http2", "--cacert", certificates.caCertificate, "-s", "-H",
                                     std::string("Authorization: Bearer ") + kToken, "-H",
                                     "Zerith-Instance-Id: inst1", "-d", "x", "-w", " %{http_version}\n",
                                     "--max-time", "30"};
    for (int i = 0; i < kStreams; ++i) {
      args.push_back("https://127.0.0.1:" + std::to_string(kReusingPort) + "/sdk/s" + std::to_string(i));
    }
    testing::RunResult run = runToCompletion("/usr/bin/curl", args, {}, std::chrono::seconds(40));
    for (int i = 0; i < kStreams; ++i) {
      EXPECT_NE(run.output.find("answered /s" + std::to_string(i) + " 2\n"), std::string::npos) << run.output;
    }
  }
  instance.stop();
  listener.join();
  EXPECT_EQ(instanceConnections.size(), 1u);
}

// A body far larger than the windows streams to the instance whole.
TEST_F(Http2Test, LargeUploadStreamsUnderFlowControl) {
  InstanceServer sdk(kHomeAddress, kSdkPort, InstanceReply{200, {}, "stored"});
  std::string body(8 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131) >> 3);
  std::string file = testing::makeTempDirectory() + "/upload";
  std::ofstream(file, std::ios::binary) << body;
  for (const char* length : {"with length", "chunked"}) {
    SCOPED_TRACE(length);
    std::vector<std::string> args = {"--http2-prior-knowledge", "-H", std::string("Authorization: Bearer ") + kToken,
                                     "-H", "Zerith-Instance-Id: inst1", "--data-binary", "@" + file};
    if (std::string(length) == "chunked") args.insert(args.end(), {"-H", "Transfer-Encoding: chunked"});
    CurlAnswer answer = curl(args, plainUrl("/sdk/upload"));
    EXPECT_EQ(answer.version, "2");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "stored");
  }
  ASSERT_GE(sdk.requestCount(), 1u);
  for (const testing::HttpMessage& received : sdk.requests()) {
    EXPECT_EQ(received.body.size(), body.size());
    EXPECT_TRUE(received.body == body);
  }
}

// A client of raw frames, for what no well-behaved client sends.
class RawHttp2Client {
 public:
  enum class Transport {
    Plain,  // prior knowledge on the plain port
    // ALPN "h2" on the TLS port; each frame given to send() goes in a TLS
    // record of its own, and all of them leave in one write, as from a
    // client that writes each request as soon as it has made it.
    Tls,
  };

  // `settings`: the payload of its SETTINGS frame; the server's SETTINGS are
  // acknowledged only when `acknowledgeSettings`.
  explicit RawHttp2Client(const std::string& settings = "", bool acknowledgeSettings = false,
                          Transport transport = Transport::Plain)
      : acknowledgeSettings(acknowledgeSettings) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(transport == Transport::Tls ? kTlsPort : kPlainPort);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (connected && transport == Transport::Tls) connected = startTls();
    nghttp2_hd_deflate_new(&deflater, 4096);
    if (connected) {
      send({std::string(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN), frame(NGHTTP2_SETTINGS, 0, 0, settings)});
    }
  }

  // A SETTINGS entry's six bytes.
  static std::string setting(std::uint16_t id, std::uint32_t value) {
    std::string entry;
    entry += static_cast<char>(id >> 8);
    entry += static_cast<char>(id);
    for (int shift : {24, 16, 8, 0}) entry += static_cast<char>((value >> shift) & 0xff);
    return entry;
  }
  ~RawHttp2Client() {
    nghttp2_hd_deflate_del(deflater);
    if (tls != nullptr) SSL_free(tls);
    if (tlsContext != nullptr) SSL_CTX_free(tlsContext);
    ::close(fd);
  }

  static std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
    std::string out;
    out += static_cast<char>(payload.size() >> 16);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size());
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    // The stream identifier, its reserved top bit clear.
    for (int shift : {24, 16, 8, 0}) out += static_cast<char>(((stream & 0x7fffffff) >> shift) & 0xff);
    return out + payload;
  }

  std::string headerBlock(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::vector<nghttp2_nv> list;
    for (const auto& [name, value] : fields) {
      list.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE});
    }
    std::string block(nghttp2_hd_deflate_bound(deflater, list.data(), list.size()), '\0');
    ssize_t size = nghttp2_hd_deflate_hd(deflater, reinterpret_cast<std::uint8_t*>(block.data()), block.size(),
                                         list.data(), list.size());
    block.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
    return block;
  }

  // False once the gateway has closed the connection.
  bool send(const std::string& bytes) { return send(std::vector<std::string>{bytes}); }
  bool send(const std::vector<std::string>& pieces) {
    const std::string bytes = sealed(pieces);
    if (bytes.empty()) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 10000) <= 0) return false;
      ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      done += static_cast<std::size_t>(sent);
      readAvailable();
    }
    return true;
  }

  // Reads frames until a GOAWAY and the connection's end, or the deadline;
  // the GOAWAY's error code.
  std::optional<std::uint32_t> goawayThenClose(std::chrono::seconds limit) {
    if (!readUntil([this] { return closed; }, limit)) return std::nullopt;
    return goaway;
  }

  // Reads frames until `done` holds, the connection ends or the deadline
  // passes; whether `done` holds.
  bool readUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && !closed && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) > 0) readAvailable();
    }
    return done();
  }

  bool connected = false;
  std::vector<std::uint32_t> resetStreams;  // RST_STREAM received
  std::size_t headersReceived = 0;          // HEADERS frames received
  std::set<std::uint32_t> answeredStreams;  // END_STREAM received
  bool settingsReceived = false;            // the server's SETTINGS

 private:
  // `bytes` as plain or sealed bytes, all at once when they go.
  std::string sealed(const std::vector<std::string>& pieces) {
    std::string bytes;
    for (const std::string& piece : pieces) {
      if (tls == nullptr) {
        bytes += piece;
      } else if (SSL_write(tls, piece.data(), static_cast<int>(piece.size())) != static_cast<int>(piece.size())) {
        return std::string();
      }
    }
    if (tls != nullptr) {
      char record[16384];
      for (int got; (got = BIO_read(SSL_get_wbio(tls), record, sizeof record)) > 0;) bytes.append(record, got);
    }
    return bytes;
  }
  // Best effort, without waiting: a frame small enough for any socket buffer.
  void sendNow(const std::string& piece) {
    const std::string bytes = sealed({piece});
    ssize_t ignored = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)ignored;
  }

  bool startTls() {
    tlsContext = SSL_CTX_new(TLS_client_method());
    if (tlsContext == nullptr) return false;
    static const unsigned char kAlpn[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(tlsContext, kAlpn, sizeof kAlpn);
    tls = SSL_new(tlsContext);
    if (tls == nullptr || SSL_set_fd(tls, fd) != 1) return false;
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (SSL_connect(tls) != 1) return false;
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(tls, &protocol, &length);
    if (std::string(reinterpret_cast<const char*>(protocol), length) != "h2") return false;
    // Records are made in memory and sent by send(); the socket is read
    // without waiting.
    SSL_set0_wbio(tls, BIO_new(BIO_s_mem()));
    return fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0;
  }

  void readAvailable() {
    char chunk[65536];
    for (;;) {
      ssize_t got;
      if (tls != nullptr) {
        ERR_clear_error();
        int result = SSL_read(tls, chunk, sizeof chunk);
        if (result <= 0 && SSL_get_error(tls, result) == SSL_ERROR_WANT_READ) break;
        got = result > 0 ? result : 0;
      } else {
        got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      }
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        closed = true;
        break;
      }
      if (got < 0) break;
      input.append(chunk, static_cast<std::size_t>(got));
    }
    while (input.size() >= 9) {
      std::size_t length = (static_cast<std::uint8_t>(input[0]) << 16) | (static_cast<std::uint8_t>(input[1]) << 8) |
                           static_cast<std::uint8_t>(input[2]);
      if (input.size() < 9 + length) break;
      const std::uint8_t type = static_cast<std::uint8_t>(input[3]);
      const std::uint8_t flags = static_cast<std::uint8_t>(input[4]);
      std::uint32_t stream = 0;
      for (int i = 5; i < 9; ++i) stream = (stream << 8) | static_cast<std::uint8_t>(input[i]);
      if (type == NGHTTP2_SETTINGS && !(flags & NGHTTP2_FLAG_ACK)) {
        settingsReceived = true;
        if (acknowledgeSettings) sendNow(frame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0, ""));
      }
      if (type == NGHTTP2_RST_STREAM) resetStreams.push_back(stream & 0x7fffffff);
      if (type == NGHTTP2_HEADERS) ++headersReceived;
      if ((type == NGHTTP2_HEADERS || type == NGHTTP2_DATA) && (flags & NGHTTP2_FLAG_END_STREAM)) {
        answeredStreams.insert(stream & 0x7fffffff);
      }
      if (input[3] == NGHTTP2_GOAWAY && length >= 8) {
        std::uint32_t code = 0;
        for (int i = 0; i < 4; ++i) code = (code << 8) | static_cast<std::uint8_t>(input[9 + 4 + i]);
        goaway = code;
      }
      input.erase(0, 9 + length);
    }
  }

  const bool acknowledgeSettings;
  int fd = -1;
  SSL_CTX* tlsContext = nullptr;
  SSL* tls = nullptr;
  nghttp2_hd_deflater* deflater = nullptr;
  std::string input;
  bool closed = false;
  std::optional<std::uint32_t> goaway;
};

std::string cancelCode() { return std::string("\0\0\0\x08", 4); }

// As many streams as the connection takes at once, their requests all in
// one burst of TLS records with nothing after them: every stream is
// answered, though no later event on the connection tells the gateway of
// the records it has not read yet.
TEST_F(Http2Test, EveryStreamOfABurstIsAnswered) {
  InstanceServer sdk(kHomeAddress, kSdkPort, InstanceReply{200, {}, "rows"});
  RawHttp2Client client("", true, RawHttp2Client::Transport::Tls);
  ASSERT_TRUE(client.connected);
  // The server's SETTINGS first, so that its stream limit holds already.
  ASSERT_TRUE(client.readUntil([&] { return client.settingsReceived; }, 10s));
  constexpr std::uint32_t kStreams = Http2Session::kMaxConcurrentStreams;
  std::vector<std::string> records;
  for (std::uint32_t i = 0; i < kStreams; ++i) {
    const std::uint32_t stream = 2 * i + 1;
    records.push_back(RawHttp2Client::frame(
        NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, stream,
        client.headerBlock({{":method", "POST"},
                            {":scheme", "https"},
                            {":authority", "gw.test"},
                            {":path", "/sdk/q" + std::to_string(stream)},
                            {"authorization", std::string("Bearer ") + kToken},
                            {"zerith-instance-id", "inst1"}})));
    records.push_back(RawHttp2Client::frame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, stream, "select 1"));
  }
  ASSERT_TRUE(client.send(records));
  EXPECT_TRUE(client.readUntil([&] { return client.answeredStreams.size() == kStreams; }, 20s))
      << client.answeredStreams.size() << " of " << kStreams << " streams answered";
  EXPECT_TRUE(client.resetStreams.empty());
  EXPECT_EQ(sdk.requestCount(), kStreams);
}


// This process's CPU time (user and system) and peak resident set; the
// peak starts again from the present resident set with every reading.
struct ResourceUse {
  std::chrono::microseconds cpu{0};
  long peakKiB = 0;
};

ResourceUse resourceUse() {
  ResourceUse use;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  use.cpu = std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) use.peakKiB = std::atol(line.c_str() + 6);
  }
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak
  return use;
}

TEST_F(Http2Test, AttacksEndWithGoawayAndServingGoesOn) {
  struct Attack {
    const char* name;
    std::function<void(RawHttp2Client&)> run;
  };
  const std::vector<std::pair<std::string, std::string>> request = {
      {":method", "GET"}, {":scheme", "http"}, {":authority", "gw.test"}, {":path", "/auth"}};
  const Attack attacks[] = {
      {"rapid reset",
       [&](RawHttp2Client& client) {
         // Each stream is cancelled as soon as it is opened.
         for (std::uint32_t stream = 1; stream < 2 * 5000; stream += 2) {
           std::string bytes = RawHttp2Client::frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM,
                                                     stream, client.headerBlock(request)) +
                               RawHttp2Client::frame(NGHTTP2_RST_STREAM, 0, stream, cancelCode());
           if (!client.send(bytes)) return;
         }
       }},
      {"CONTINUATION flood",
       [&](RawHttp2Client& client) {
         if (!client.send(RawHttp2Client::frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM, 1,
                                                client.headerBlock(request)))) {
           return;
         }
         // 100 MB of headers, should the gateway go on taking them.
         for (int i = 0; i < 100000; ++i) {
           std::string block = client.headerBlock({{"x-flood-" + std::to_string(i), std::string(1000, 'f')}});
           if (!client.send(RawHttp2Client::frame(NGHTTP2_CONTINUATION, 0, 1, block))) return;
         }
       }},
      {"HPACK bomb",
       [&](RawHttp2Client& client) {
         // One field in the decoder's table, then 2,000 one-byte references
         // to it: a block of 6 KB that decodes to 4 MB.
         std::vector<std::pair<std::string, std::string>> bomb = request;
         for (int i = 0; i < 2000; ++i) bomb.push_back({"x-bomb", std::string(2000, 'b')});
         std::string block = client.headerBlock(bomb);
         EXPECT_LT(block.size(), 16384u);
         client.send(RawHttp2Client::frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 1,
                                           block));
       }},
      {"header list beyond the head limit",
       [&](RawHttp2Client& client) {
         std::vector<std::pair<std::string, std::string>> large = request;
         for (int i = 0; i < 40; ++i) large.push_back({"x-large-" + std::to_string(i), std::string(4000, 'l')});
         client.send(RawHttp2Client::frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 1,
                                           client.headerBlock(large)));
       }},
  };
  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.name);
    RawHttp2Client client;
    ASSERT_TRUE(client.connected);
    const ResourceUse before = resourceUse();
    attack.run(client);
    std::optional<std::uint32_t> code = client.goawayThenClose(std::chrono::seconds(15));
    // The gateway runs in this process: its CPU time and the growth of the
    // peak resident set, for the attack and the client together. Generous
    // bounds; a loop without end or a buffer that grows with the attack
    // breaks them.
    const ResourceUse spent = resourceUse();
    EXPECT_LT(spent.cpu - before.cpu, 5s);
    EXPECT_LT(spent.peakKiB - before.peakKiB, 32 * 1024);
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
    CurlAnswer after = curl({"--http2-prior-knowledge"}, plainUrl("/auth"));
    EXPECT_EQ(after.status, 403);
  }
}

// An idle connection ends with GOAWAY once no stream has been open for the
// keep-alive wait.
TEST_F(Http2Test, IdleConnectionEndsWithGoaway) {
  RawHttp2Client client;
  ASSERT_TRUE(client.connected);
  std::optional<std::uint32_t> code = client.goawayThenClose(std::chrono::seconds(15));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
}


// The engine alone on the plain port, with deadlines the test shortens and
// a stream serve function of the test's own.
class Http2DeadlineTest : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds headDeadline, std::chrono::milliseconds idleTimeout, Http2StreamServe serve) {
    Engine::Settings settings;
    settings.loops = 1;
    settings.front.headDeadline = headDeadline;
    settings.front.keepAliveTimeout = idleTimeout;
    engine = std::make_unique<Engine>(settings, [](ClientConnection&, const std::atomic<bool>&) { return false; });
    engine->setStreamServe(std::move(serve));
    ASSERT_TRUE(engine->listen("127.0.0.1", kPlainPort));
    runner = std::thread([this] { engine->run(); });
  }
  void TearDown() override {
    if (!engine) return;
    engine->stop();
    runner.join();
  }

  std::unique_ptr<Engine> engine;
  std::thread runner;
};

// The server's SETTINGS left unacknowledged end the connection at the head
// deadline; acknowledged, it ends when idle.
TEST_F(Http2DeadlineTest, SettingsLeftUnacknowledgedEndAtTheHeadDeadline) {
  start(200ms, 3s, [](ClientConnection&, ClientStream&, const std::atomic<bool>&) { return false; });
  struct Case {
    const char* name;
    bool acknowledge;
    std::uint32_t code;
  };
  const Case cases[] = {
      {"unacknowledged", false, NGHTTP2_SETTINGS_TIMEOUT},
      {"acknowledged", true, NGHTTP2_NO_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttp2Client client("", c.acknowledge);
    ASSERT_TRUE(client.connected);
    std::optional<std::uint32_t> code = client.goawayThenClose(15s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, c.code);
  }
}

// A client that never opens its window (SETTINGS_INITIAL_WINDOW_SIZE 0) and
// asks for a large answer: the answer's writes wait for the write timeout,
// holding no more than the stream's answer buffer, then the stream is reset
// and the idle connection ends.
TEST_F(Http2DeadlineTest, ClientThatNeverOpensItsWindowEndsAtTheWriteTimeout) {
  std::atomic<std::size_t> accepted{0};
  std::atomic<bool> served{false};
  start(10s, 500ms, [&](ClientConnection&, ClientStream& stream, const std::atomic<bool>&) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n";
    const std::string chunk(16 * 1024, 'a');
    if (stream.write(head.data(), head.size()) > 0) {
      for (std::size_t offered = 0; offered < (std::size_t{1} << 30); offered += chunk.size()) {
        if (stream.write(chunk.data(), chunk.size()) < 0) break;
        accepted += chunk.size();
      }
    }
    served = true;
    return false;
  });
  RawHttp2Client client(RawHttp2Client::setting(NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0), true);
  ASSERT_TRUE(client.connected);
  const ResourceUse before = resourceUse();
  ASSERT_TRUE(client.send(RawHttp2Client::frame(
      NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 1,
      client.headerBlock({{":method", "GET"}, {":scheme", "http"}, {":authority", "gw.test"}, {":path", "/big"}}))));
  EXPECT_TRUE(client.readUntil([&] { return !client.resetStreams.empty(); }, 30s));
  std::optional<std::uint32_t> code = client.goawayThenClose(15s);
  const ResourceUse after = resourceUse();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_EQ(client.resetStreams, std::vector<std::uint32_t>{1});
  EXPECT_EQ(client.headersReceived, 1u);  // the answer's head went out; no DATA could
  EXPECT_TRUE(served.load());
  EXPECT_LE(accepted.load(), Http2Stream::kAnswerBufferBytes + 16 * 1024);
  EXPECT_LT(after.peakKiB - before.peakKiB, 32 * 1024);
}

// The real binary with an admin listener, routes from the REST stand-in
// (inst1 on 127.0.0.2) and a held SDK instance.
class Http2ProcessTest : public ::testing::Test {
 protected:
  static constexpr int kGatewayPort = 9000;
  static constexpr int kAdminPort = 9901;

  void SetUp() override {
    ASSERT_TRUE(instance.bound);
    standIn = std::make_unique<testing::RestStandIn>(certificates.serverCertificate, certificates.serverKey);
    standIn->setReply(testing::RestStandIn::kTokensResource, 200, R"([{"token":"token-1"}])");
    standIn->setReply(testing::RestStandIn::kRoutesResource, 200,
                      R"([{"token":"token-1","instance_id":"inst1","local_address":"127.0.0.2"}])");
    gateway = std::make_unique<testing::ChildProcess>(
        testing::gatewayBinary(), std::vector<std::string>{"-p", std::to_string(kGatewayPort)},
        std::map<std::string, std::optional<std::string>>{
            {"SUPABASE_URL", "https://localhost"},
            {"SUPABASE_API_KEY", "service-key"},
            {"SUPABASE_TOKEN_TABLE", std::nullopt},
            {"SUPABASE_TOKEN_INSTANCE_JOIN_FUNC", std::nullopt},
            {"SSL_CERT_FILE", certificates.caCertificate},
            {"GATEWAY_SESSION_KEY_FILE", std::nullopt},
            {"GATEWAY_ADMIN_ADDRESS", "127.0.0.1:" + std::to_string(kAdminPort)},
            {"GATEWAY_DRAIN_SECONDS", "20"}});
    ASSERT_TRUE(waitForAdmin("/readyz", "ready\n")) << gateway->output() << gateway->errorOutput();
  }

  static std::string admin(const std::string& target) {
    httplib::Client client("127.0.0.1", kAdminPort);
    client.set_connection_timeout(5, 0);
    httplib::Result result = client.Get(target);
    return result ? std::to_string(result->status) + " " + result->body : std::string();
  }
  // Polls the admin listener until `target`'s answer holds `text`.
  static bool waitForAdmin(const std::string& target, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (admin(target).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  static std::vector<std::string> sdkUrls(int count) {
    std::vector<std::string> urls;
    for (int i = 0; i < count; ++i) {
      urls.push_back("http://127.0.0.1:" + std::to_string(kGatewayPort) + "/sdk/s" + std::to_string(i) + "/");
    }
    return urls;
  }

  testing::TestCertificates certificates = testing::makeTestCertificates({"localhost", "IP:127.0.0.1"});
  HeldInstance instance;
  std::unique_ptr<testing::RestStandIn> standIn;
  std::unique_ptr<testing::ChildProcess> gateway;
};

// zerith_busy_workers counts the streams being served as it counts HTTP/1.1
// requests being served.
TEST_F(Http2ProcessTest, BusyWorkersCountStreamsAsRequests) {
  constexpr int kRequests = 6;
  struct Case {
    const char* name;
    const char* protocol;
  };
  const Case cases[] = {{"HTTP/1.1 connections", "--http1.1"}, {"streams of one connection", "--http2-prior-knowledge"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    instance.holdAgain();
    std::vector<std::string> args = {"-Z",   "--parallel-max", "100", "--parallel-immediate", c.protocol, "-s",
                                     "-H",   "Authorization: Bearer token-1", "-H", "Zerith-Instance-Id: inst1",
                                     "-d",   "x", "-w", "%{http_version}\n", "--max-time", "30"};
    for (const std::string& url : sdkUrls(kRequests)) args.push_back(url);
    testing::RunResult run;
    std::thread client([&] { run = runToCompletion("/usr/bin/curl", args, {}, 40s); });
    EXPECT_TRUE(instance.waitForHeld(kRequests));
    EXPECT_TRUE(waitForAdmin("/metrics", "\nzerith_busy_workers " + std::to_string(kRequests) + "\n"))
        << admin("/metrics");
    instance.release();
    client.join();
    EXPECT_TRUE(waitForAdmin("/metrics", "\nzerith_busy_workers 0\n")) << admin("/metrics");
    for (int i = 0; i < kRequests; ++i) {
      EXPECT_NE(run.output.find("answered /s" + std::to_string(i) + "/"), std::string::npos) << run.output;
    }
  }
}

// SIGTERM with streams in flight to a held instance: a GOAWAY goes out, the
// listener closes and /readyz answers 503 as for HTTP/1.1, and the streams in
// flight finish with their answers before the process ends.
TEST_F(Http2ProcessTest, DrainSendsGoawayAndStreamsInFlightFinish) {
  constexpr int kStreams = 4;
  std::vector<std::string> args = {"-v", "-H", "authorization: Bearer token-1", "-H", "zerith-instance-id: inst1",
                                   "-d", "/dev/null"};
  for (const std::string& url : sdkUrls(kStreams)) args.push_back(url);
  testing::ChildProcess client("/usr/bin/nghttp", args, {});
  ASSERT_TRUE(instance.waitForHeld(kStreams)) << client.output();

  gateway->sendSignal(SIGTERM);
  EXPECT_TRUE(gateway->waitForOutput("Draining proxy server...\n", 10s)) << gateway->output();
  EXPECT_TRUE(waitForAdmin("/readyz", "503 draining\n")) << admin("/readyz");
  // The listener closes as the drain begins: a new connection is refused.
  bool refused = false;
  for (int attempt = 0; attempt < 250 && !refused; ++attempt) {
    refused = !testing::waitForPort("127.0.0.1", kGatewayPort, 40ms);
  }
  EXPECT_TRUE(refused);
  instance.release();

  EXPECT_EQ(client.waitForExit(30s), 0) << client.output() << client.errorOutput();
  const std::string& frames = client.output();
  const std::size_t goaway = frames.find("recv GOAWAY frame");
  ASSERT_NE(goaway, std::string::npos) << frames;
  EXPECT_NE(frames.find("error_code=NO_ERROR", goaway), std::string::npos) << frames.substr(goaway, 300);
  for (int i = 0; i < kStreams; ++i) {
    // Each answer after the GOAWAY, whole.
    EXPECT_NE(frames.find("answered /s" + std::to_string(i) + "/", goaway), std::string::npos) << frames;
  }
  EXPECT_EQ(gateway->waitForExit(25s), 0) << gateway->output() << gateway->errorOutput();
}

}  // namespace
}  // namespace zerith
