// Load and fault test of the real gateway binary: many SDK and web requests
// over many kept-alive connections while the instances answer slowly, close
// halfway, refuse connections or send 5 MB bodies, and the REST stand-in
// switches between good replacements, garbage, errors and silence. Every
// answer must be the instance's exact answer or one of the gateway's own
// error replies, and the process must come out of it without growing in
// memory, threads or descriptors.
//
// ZERITH_SOAK_REQUESTS and ZERITH_SOAK_CONNECTIONS set the size; the suite
// runs a short pass, `make soak` 200,000 requests at 64 connections.
#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "proxy/replies.h"
#include "support/child_process.h"
#include "support/rest_standin.h"
#include "support/test_certificates.h"

namespace zerith {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::RestStandIn;
using testing::TestCertificates;

constexpr int kGatewayPort = 8080;
constexpr int kSdkPort = 6666;
constexpr int kWebPort = 5001;
constexpr char kToken[] = "soak-token-a";
constexpr char kOtherToken[] = "soak-token-b";
constexpr const char* kTokensTarget = RestStandIn::kTokensResource;
constexpr const char* kRoutesTarget = RestStandIn::kRoutesResource;
constexpr std::size_t kBigBodySize = 5 * 1024 * 1024;
constexpr std::size_t kCutBodySize = 100000;

// Under a sanitizer, freed memory sits in quarantine and shadow memory grows
// with use, so resident memory says nothing about leaks there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

long settingOr(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtol(text, nullptr, 10) : fallback;
}

const std::string& bigBody() {
  static const std::string body = [] {
    std::string text(kBigBodySize, '\0');
    std::minstd_rand bytes(7);
    for (char& c : text) c = static_cast<char>('a' + bytes() % 26);
    return text;
  }();
  return body;
}

// What an instance named `instance` answers on `port` to `method` of
// /soak/<kind>/<n>: the answer names all of them, so a reply that reached
// the wrong instance, port or request cannot pass for the right one.
std::string expectedBody(const std::string& kind, int n, const std::string& method, const std::string& instance,
                         int port) {
  if (kind == "big") return bigBody();
  std::string body = kind + " " + std::to_string(n) + " " + method + " from " + instance + ":" + std::to_string(port);
  body.resize(200, '.');
  return body;
}

// An instance's server on one address, on the SDK and the web port, whose
// answer the request's path chooses.
class FaultyInstance {
 public:
  FaultyInstance(std::string instance, const std::string& address) : instance_(std::move(instance)) {
    for (int port : {kSdkPort, kWebPort}) {
      auto server = std::make_unique<httplib::Server>();
      server->new_task_queue = [] { return new httplib::ThreadPool(8, 256); };
      auto answer = [this, port](const httplib::Request& request, httplib::Response& response) {
        const std::string kind = request.matches[1];
        const int n = std::stoi(request.matches[2]);
        if (kind == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(50 + n % 100));
        if (kind == "cut") {
          // A Content-Length that the connection never delivers.
          response.set_content_provider(kCutBodySize, "text/plain",
                                        [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                          if (offset > 0) return false;
                                          std::string half(kCutBodySize / 2, 'x');
                                          return sink.write(half.data(), half.size());
                                        });
          return;
        }
        response.set_content(expectedBody(kind, n, request.method, instance_, port), "text/plain");
      };
      server->Get(R"(/soak/(\w+)/(\d+))", answer);
      server->Post(R"(/soak/(\w+)/(\d+))", answer);
      if (!server->bind_to_port(address, port)) throw std::runtime_error("cannot bind " + address);
      httplib::Server* raw = server.get();
      listeners_.emplace_back([raw] { raw->listen_after_bind(); });
      raw->wait_until_ready();
      servers_.push_back(std::move(server));
    }
  }
  ~FaultyInstance() {
    for (auto& server : servers_) server->stop();
    for (auto& listener : listeners_) listener.join();
  }

 private:
  std::string instance_;
  std::vector<std::unique_ptr<httplib::Server>> servers_;
  std::vector<std::thread> listeners_;
};

// Resident memory, threads and open descriptors of a process.
struct ProcessFootprint {
  long residentKiB = 0;
  int threads = 0;
  int descriptors = 0;
};

int countEntries(const std::string& directory) {
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

ProcessFootprint footprintOf(pid_t pid) {
  ProcessFootprint footprint;
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream status(base + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) footprint.residentKiB = std::strtol(line.c_str() + 6, nullptr, 10);
  }
  footprint.threads = countEntries(base + "/task");
  footprint.descriptors = countEntries(base + "/fd");
  return footprint;
}

std::string tokensReply(int generation) {
  return R"([{"token":")" + std::string(kToken) + R"("},{"token":")" + kOtherToken + R"("},{"token":"rotating-)" +
         std::to_string(generation) + R"("}])";
}

std::string routesReply(int generation) {
  auto row = [](const std::string& token, const std::string& id, const std::string& address) {
    return R"({"token":")" + token + R"(","instance_id":")" + id + R"(","local_address":")" + address + R"("})";
  };
  // inst-b moves between its two addresses with every generation.
  return "[" + row(kToken, "inst-a", "127.0.0.2") + "," +
         row(kToken, "inst-b", generation % 2 == 0 ? "127.0.0.3" : "127.0.0.4") + "," +
         row(kToken, "inst-dead", "127.0.0.5") + "," + row(kOtherToken, "inst-foreign", "127.0.0.6") + "]";
}

// What one request asked for and what came back.
struct Outcome {
  enum Kind { instanceAnswer, gatewayError, cutAnswer, wrong };
  Kind kind;
  std::string detail;
};

struct Tally {
  std::mutex mutex;
  std::map<std::string, long> counts;
  std::vector<std::string> wrongAnswers;  // the first few

  void add(const std::string& what, const Outcome& outcome) {
    std::lock_guard<std::mutex> lock(mutex);
    ++counts[what + (outcome.kind == Outcome::instanceAnswer ? " -> instance answer"
                     : outcome.kind == Outcome::gatewayError ? " -> gateway error reply"
                     : outcome.kind == Outcome::cutAnswer    ? " -> cut answer"
                                                             : " -> WRONG")];
    if (outcome.kind == Outcome::wrong && wrongAnswers.size() < 10)
      wrongAnswers.push_back(what + ": " + outcome.detail);
  }
};

// The gateway's own replies: 502 and the two 403s with their fixed bodies,
// and the empty 500 with "EXCEPTION_WHAT" for a session cookie that does not
// open.
bool isGatewayError(const httplib::Response& response) {
  const int status = response.status;
  const std::string& body = response.body;
  return (status == 502 && body == kBadGatewayBody) || (status == 403 && body == kInvalidInstanceBody) ||
         (status == 403 && body == kInvalidTokenBody) ||
         (status == 500 && body.empty() && response.has_header("EXCEPTION_WHAT"));
}

class SoakClient {
 public:
  // While warming up, every SDK request asks for a big body, so that each
  // connection's worker has handled some before memory is measured.
  SoakClient(unsigned seed, std::string cookie, bool warmingUp)
      : random_(seed), cookie_(std::move(cookie)), warmingUp_(warmingUp) {
    client_.set_connection_timeout(10, 0);
    client_.set_read_timeout(60, 0);
    client_.set_keep_alive(true);
  }

  void sendOne(int n, Tally& tally) {
    const bool web = random_() % 2 == 0;
    const int dice = warmingUp_ && !web ? 0 : static_cast<int>(random_() % 1000);
    std::string kind = "ok";
    std::string instance = random_() % 2 == 0 ? "inst-a" : "inst-b";
    std::string expectedError;  // the one error body this request must get, if any
    bool badToken = false;
    if (dice < 5) {
      kind = "big";
    } else if (dice < 80) {
      kind = "slow";
    } else if (dice < 120) {
      kind = "cut";  // the answer streams on until the instance stops, then the connection ends
    } else if (dice < 170) {
      instance = "inst-dead";
      expectedError = kBadGatewayBody;
    } else if (dice < 210) {
      instance = "inst-foreign";
      expectedError = kInvalidInstanceBody;
    } else if (dice < 240) {
      badToken = true;
      // A web request's cookie that does not open is an exception reply.
      expectedError = web ? "" : kInvalidTokenBody;
    }

    const std::string path = "/soak/" + kind + "/" + std::to_string(n);
    httplib::Result result;
    if (web) {
      httplib::Headers headers{{"Host", instance + ".gateway.test"},
                               {"Cookie", badToken ? std::string("session=AAAA") : cookie_}};
      result = client_.Get(path, headers);
    } else {
      httplib::Headers headers{{"Authorization", std::string("Bearer ") + (badToken ? "not-a-token" : kToken)},
                               {"Zerith-Instance-Id", instance}};
      result = client_.Post("/sdk" + path, headers, R"({"n":)" + std::to_string(n) + "}", "application/json");
    }
    const std::string what = std::string(web ? "web " : "sdk ") + kind + (badToken ? " bad-token " : " ") + instance;
    Outcome outcome = judge(result, web ? "GET" : "POST", kind, n, instance, web ? kWebPort : kSdkPort, expectedError);
    const auto now = std::chrono::steady_clock::now();
    if (outcome.kind == Outcome::wrong) {
      // Where on its connection the failure came, to tell a server-side close
      // of an idle connection from a fault of the gateway.
      outcome.detail +=
          " (request " + std::to_string(sent_) + " of this client, " +
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now - lastAnswer_).count()) +
          " ms after its previous answer, which was " + lastStatus_ + ")";
    }
    ++sent_;
    lastAnswer_ = now;
    lastStatus_ = result ? std::to_string(result->status) + " " + result->get_header_value("Connection") : "none";
    tally.add(what, outcome);
  }

 private:
  static Outcome judge(const httplib::Result& result, const std::string& method, const std::string& kind, int n,
                       const std::string& instance, int port, const std::string& expectedError) {
    // An instance that stops mid-answer: the client must see the answer cut
    // short, never a complete-looking one.
    if (kind == "cut") {
      if (!result) return {Outcome::cutAnswer, ""};
      return {Outcome::wrong, "a whole answer of " + std::to_string(result->body.size()) + " bytes"};
    }
    if (!result) return {Outcome::wrong, "no answer: " + httplib::to_string(result.error())};
    const int status = result->status;
    const std::string& body = result->body;
    if (!expectedError.empty()) {
      if (body == expectedError && isGatewayError(*result)) return {Outcome::gatewayError, ""};
      return {Outcome::wrong, "status " + std::to_string(status) + ", " + std::to_string(body.size()) + " bytes"};
    }
    if (status == 200 && body == expectedBody(kind, n, method, instance, port)) return {Outcome::instanceAnswer, ""};
    if (isGatewayError(*result)) return {Outcome::gatewayError, ""};
    return {Outcome::wrong,
            "status " + std::to_string(status) + ", " + std::to_string(body.size()) + " bytes: " + body.substr(0, 80)};
  }

  std::minstd_rand random_;
  std::string cookie_;
  bool warmingUp_;
  long sent_ = 0;
  std::chrono::steady_clock::time_point lastAnswer_ = std::chrono::steady_clock::now();
  std::string lastStatus_ = "none";
  httplib::Client client_{"127.0.0.1", kGatewayPort};
};

// Runs `total` requests over `connections` kept-alive connections.
void runLoad(long total, int connections, const std::string& cookie, unsigned seed, bool warmingUp, Tally& tally) {
  std::atomic<long> next{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      SoakClient client(seed * 1000 + static_cast<unsigned>(c), cookie, warmingUp);
      for (long n = next++; n < total; n = next++) client.sendOne(static_cast<int>(n), tally);
    });
  }
  for (auto& thread : threads) thread.join();
}

TEST(Soak, SurvivesLoadWithFailingPeersAndKeepsItsFootprint) {
  const long requests = settingOr("ZERITH_SOAK_REQUESTS", 3000);
  const int connections = static_cast<int>(settingOr("ZERITH_SOAK_CONNECTIONS", 16));

  TestCertificates pki = testing::makeTestCertificates({"localhost"});
  RestStandIn standIn(pki.serverCertificate, pki.serverKey);
  standIn.setReply(kTokensTarget, 200, tokensReply(0));
  standIn.setReply(kRoutesTarget, 200, routesReply(0));

  FaultyInstance instA("inst-a", "127.0.0.2");
  FaultyInstance instB("inst-b", "127.0.0.3");
  FaultyInstance instBMoved("inst-b", "127.0.0.4");
  FaultyInstance foreign("inst-foreign", "127.0.0.6");

  // With its default, dynamic mmap threshold glibc keeps freed 5 MB bodies in
  // whichever per-thread arenas last held them, so the resident size of two
  // quiet moments differs by tens of megabytes at random (33 to 94 MB after
  // the same warm-up). A fixed threshold gives such blocks back when freed, so
  // what stays resident is what the gateway holds.
  ChildProcess gateway(testing::gatewayBinary(), {"--port", std::to_string(kGatewayPort)},
                       {{"GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=262144"},
                        {"SUPABASE_URL", "https://localhost"},
                        {"SUPABASE_API_KEY", "soak-api-key"},
                        {"SSL_CERT_FILE", pki.caCertificate},
                        {"GATEWAY_COOKIE_DOMAIN", ".gateway.test"}});
  ASSERT_TRUE(gateway.waitForOutput("Successfully loaded 4 routes", 20s)) << gateway.errorOutput();
  ASSERT_TRUE(gateway.waitForOutput("Successfully loaded 3 tokens", 20s)) << gateway.errorOutput();
  ASSERT_TRUE(testing::waitForPort("127.0.0.1", kGatewayPort, 10s));

  httplib::Client authClient("127.0.0.1", kGatewayPort);
  auto auth = authClient.Get("/auth", {{"Authorization", std::string("Bearer ") + kToken}});
  ASSERT_TRUE(auth && auth->status == 200);
  const std::string setCookie = auth->get_header_value("Set-Cookie");
  const std::string cookie = setCookie.substr(0, setCookie.find(';'));

  // The stand-in changes its answers all along: replacements that rotate a
  // token and move inst-b, garbage, 500 and silence past the read timeout.
  std::atomic<bool> churning{true};
  std::thread churn([&] {
    std::minstd_rand random(11);
    for (int generation = 1; churning; ++generation) {
      switch (random() % 4) {
        case 0:
          standIn.setReply(kTokensTarget, 200, tokensReply(generation));
          standIn.setReply(kRoutesTarget, 200, routesReply(generation));
          break;
        case 1:
          standIn.setReply(kTokensTarget, 200, "{not json");
          standIn.setReply(kRoutesTarget, 200, R"([{"token":1}])");
          break;
        case 2:
          standIn.setReply(kTokensTarget, 500, R"({"message":"boom"})");
          standIn.setReply(kRoutesTarget, 500, R"({"message":"boom"})");
          break;
        default:
          standIn.setReply(kTokensTarget, 200, tokensReply(generation), 35s);
          standIn.setReply(kRoutesTarget, 200, routesReply(generation), 35s);
      }
      for (int i = 0; i < 10 && churning; ++i) std::this_thread::sleep_for(100ms);
    }
  });

  // Drains the gateway's output (one line per SDK request) while `work` runs,
  // so that its standard output never blocks; stops early if it dies.
  auto whileDraining = [&](auto work) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      work();
      done = true;
    });
    while (!done) {
      gateway.waitForOutput("\x01", 200ms);  // only drains: the text never comes
      if (gateway.waitForExit(0ms)) break;
    }
    worker.join();
  };
  // Once the clients are gone, the pool shrinks back and the descriptors of
  // the connections close; a Supabase load may still hang on the stand-in.
  auto quietFootprint = [&](const ProcessFootprint* reference) {
    ProcessFootprint footprint = footprintOf(gateway.pid());
    for (int i = 0; i < 400; ++i) {
      gateway.waitForOutput("\x01", 100ms);
      footprint = footprintOf(gateway.pid());
      if (reference != nullptr && footprint.threads <= reference->threads &&
          footprint.descriptors <= reference->descriptors) {
        break;
      }
      if (reference == nullptr && i >= 60) break;  // 6 s: past the pool's idle timeout (5 s)
    }
    return footprint;
  };

  // Warm-up: big bodies first, then the run's own mix, so that the caches that
  // grow with the number of threads the load needs at once (stacks of ended
  // threads, allocator arenas) are filled before the measurement.
  Tally warmUpTally;
  whileDraining([&] {
    runLoad(8L * connections, connections, cookie, 1, true, warmUpTally);
    runLoad(std::max(requests / 10, 50L * connections), connections, cookie, 3, false, warmUpTally);
  });
  ASSERT_FALSE(gateway.waitForExit(0ms)) << "the gateway ended during warm-up";
  const ProcessFootprint warm = quietFootprint(nullptr);

  Tally tally;
  whileDraining([&] { runLoad(requests, connections, cookie, 2, false, tally); });
  churning = false;
  churn.join();
  ASSERT_FALSE(gateway.waitForExit(0ms)) << "the gateway ended under load:\n" << gateway.errorOutput();
  standIn.setReply(kTokensTarget, 200, tokensReply(0));
  standIn.setReply(kRoutesTarget, 200, routesReply(0));
  const ProcessFootprint after = quietFootprint(&warm);

  long total = 0;
  for (const auto& [what, count] : tally.counts) {
    std::cout << "  " << what << ": " << count << "\n";
    total += count;
  }
  std::cout << "requests " << total << " over " << connections << " connections; Supabase requests "
            << standIn.requests().size() << "\n"
            << "after warm-up: " << warm.residentKiB << " KiB resident, " << warm.threads << " threads, "
            << warm.descriptors << " descriptors\n"
            << "after the run: " << after.residentKiB << " KiB resident, " << after.threads << " threads, "
            << after.descriptors << " descriptors" << std::endl;

  EXPECT_EQ(total, requests);
  EXPECT_TRUE(warmUpTally.wrongAnswers.empty()) << ::testing::PrintToString(warmUpTally.wrongAnswers);
  EXPECT_TRUE(tally.wrongAnswers.empty()) << ::testing::PrintToString(tally.wrongAnswers);
  if (!kSanitized) {
    EXPECT_LE(after.residentKiB, warm.residentKiB * 11 / 10);
  }
  EXPECT_LE(after.threads, warm.threads);
  EXPECT_LE(after.descriptors, warm.descriptors);
  // The gateway still serves an honest request.
  httplib::Client client("127.0.0.1", kGatewayPort);
  auto honest = client.Post("/sdk/soak/ok/1",
                            {{"Authorization", std::string("Bearer ") + kToken}, {"Zerith-Instance-Id", "inst-a"}},
                            "{}", "application/json");
  ASSERT_TRUE(honest);
  EXPECT_EQ(honest->body, expectedBody("ok", 1, "POST", "inst-a", kSdkPort));
}

}  // namespace
}  // namespace zerith
