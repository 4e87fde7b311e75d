// HTTP/2 clients of an in-process gateway (plain with prior knowledge, and
// TLS with ALPN) against instance stand-ins on 127.0.0.2: curl and nghttp as
// real clients, and small raw-frame clients for the attacks.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nghttp2/nghttp2.h>
#include <netinet/in.h>
#include <poll.h>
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
#include <string>
#include <thread>
#include <vector>

#include "common/deployment_settings.h"
#include "support/child_process.h"
#include "support/instance_server.h"
#include "support/running_proxy.h"
#include "support/test_certificates.h"

namespace zerith {
namespace {

using testing::InstanceReply;
using testing::InstanceServer;
using testing::RunningProxy;
using testing::runToCompletion;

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
  std::mutex mutex;
  std::condition_variable arrived;
  int waiting = 0;
  httplib::Server instance;
  instance.new_task_queue = [] { return new httplib::ThreadPool(kStreams + 4); };
  instance.Post(".*", [&](const httplib::Request& request, httplib::Response& response) {
    std::unique_lock<std::mutex> lock(mutex);
    ++waiting;
    arrived.notify_all();
    bool all = arrived.wait_for(lock, std::chrono::seconds(20), [&] { return waiting >= kStreams; });
    response.set_content(all ? "together " + request.path : "alone", "text/plain");
  });
  ASSERT_TRUE(instance.bind_to_port(kHomeAddress, kSdkPort));
  std::thread listener([&] { instance.listen_after_bind(); });
  instance.wait_until_ready();

  std::vector<std::string> args = {"-Z", "--parallel-max", "100", "--parallel-immediate", "--http2-prior-knowledge",
                                   "-s", "-H", std::string("Authorization: Bearer ") + kToken, "-H",
                                   "Zerith-Instance-Id: inst1", "-d", "x", "-w", "%{num_connects}\n",
                                   "--max-time", "30"};
  for (int i = 0; i < kStreams; ++i) args.push_back(plainUrl("/sdk/s" + std::to_string(i) + "/"));
  testing::RunResult run = runToCompletion("/usr/bin/curl", args, {}, std::chrono::seconds(40));
  instance.stop();
  listener.join();
  for (int i = 0; i < kStreams; ++i) {
    EXPECT_NE(run.output.find("together /s" + std::to_string(i) + "/"), std::string::npos) << i << run.output;
  }
  EXPECT_EQ(run.output.find("alone"), std::string::npos) << run.output;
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
  RawHttp2Client() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPlainPort);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    nghttp2_hd_deflate_new(&deflater, 4096);
    send(std::string(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN) + frame(NGHTTP2_SETTINGS, 0, 0, ""));
  }
  ~RawHttp2Client() {
    nghttp2_hd_deflate_del(deflater);
    ::close(fd);
  }

  static std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
    std::string out;
    out += static_cast<char>(payload.size() >> 16);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size());
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    for (int shift : {24, 16, 8, 0}) out += static_cast<char>((stream >> shift) & 0x7f);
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
  bool send(const std::string& bytes) {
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
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!closed && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) > 0) readAvailable();
    }
    if (!closed) return std::nullopt;
    return goaway;
  }

  bool connected = false;

 private:
  void readAvailable() {
    char chunk[65536];
    for (;;) {
      ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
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
      if (input[3] == NGHTTP2_GOAWAY && length >= 8) {
        std::uint32_t code = 0;
        for (int i = 0; i < 4; ++i) code = (code << 8) | static_cast<std::uint8_t>(input[9 + 4 + i]);
        goaway = code;
      }
      input.erase(0, 9 + length);
    }
  }

  int fd = -1;
  nghttp2_hd_deflater* deflater = nullptr;
  std::string input;
  bool closed = false;
  std::optional<std::uint32_t> goaway;
};

std::string cancelCode() { return std::string("\0\0\0\x08", 4); }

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
         for (int i = 0; i < 20000; ++i) {
           std::string block = client.headerBlock({{"x-flood-" + std::to_string(i), std::string(200, 'f')}});
           if (!client.send(RawHttp2Client::frame(NGHTTP2_CONTINUATION, 0, 1, block))) return;
         }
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
    attack.run(client);
    std::optional<std::uint32_t> code = client.goawayThenClose(std::chrono::seconds(15));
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

}  // namespace
}  // namespace zerith
