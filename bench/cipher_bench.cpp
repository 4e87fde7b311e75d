// encryptToken and decryptToken against the least work that the cookie format
// allows: a bare EVP AES-256-GCM seal (random IV, fresh context) and open of
// the same bytes, without Base64 and without allocating. The benchmarks run
// in interleaved repetitions; at the end the medians are printed side by side
// with the ratio of each cipher call to its bare EVP counterpart. The ratios
// use CPU time, which a machine shared with other work disturbs far less than
// wall-clock time.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crypto/session_cipher.h"

namespace {

constexpr int kIvBytes = 12;
constexpr int kTagBytes = 16;

const zerith::SessionKey& benchKey() {
  static const zerith::SessionKey key = zerith::generateSessionKey();
  return key;
}

// A bearer-token-like text of `length` bytes.
std::string tokenOf(std::size_t length) {
  std::string token(length, '\0');
  for (std::size_t i = 0; i < length; ++i) token[i] = "abcdefghijklmnopqrstuvwxyz0123456789-_"[i % 38];
  return token;
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// IV | ciphertext | tag into `sealed` (28 + length bytes).
bool bareSeal(const unsigned char* key, const unsigned char* plaintext, int length, unsigned char* sealed) {
  if (RAND_bytes(sealed, kIvBytes) != 1) return false;
  CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int written = 0;
  int finalWritten = 0;
  return context && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kIvBytes, nullptr) == 1 &&
         EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key, sealed) == 1 &&
         EVP_EncryptUpdate(context.get(), sealed + kIvBytes, &written, plaintext, length) == 1 &&
         EVP_EncryptFinal_ex(context.get(), sealed + kIvBytes + written, &finalWritten) == 1 &&
         EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, sealed + kIvBytes + length) == 1;
}

// Opens 28 + length sealed bytes into `plaintext` (length bytes).
bool bareOpen(const unsigned char* key, unsigned char* sealed, int length, unsigned char* plaintext) {
  CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int written = 0;
  int finalWritten = 0;
  return context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kIvBytes, nullptr) == 1 &&
         EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key, sealed) == 1 &&
         EVP_DecryptUpdate(context.get(), plaintext, &written, sealed + kIvBytes, length) == 1 &&
         EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, sealed + kIvBytes + length) == 1 &&
         EVP_DecryptFinal_ex(context.get(), plaintext + written, &finalWritten) == 1;
}

void encryptTokenBench(benchmark::State& state) {
  const std::string token = tokenOf(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(zerith::encryptToken(benchKey(), token));
}

void decryptTokenBench(benchmark::State& state) {
  const std::string token = tokenOf(static_cast<std::size_t>(state.range(0)));
  const std::string sealed = zerith::encryptToken(benchKey(), token);
  for (auto _ : state) benchmark::DoNotOptimize(zerith::decryptToken(benchKey(), sealed));
}

void bareSealBench(benchmark::State& state) {
  const int length = static_cast<int>(state.range(0));
  const std::string token = tokenOf(static_cast<std::size_t>(length));
  std::vector<unsigned char> sealed(kIvBytes + length + kTagBytes);
  for (auto _ : state) {
    if (!bareSeal(benchKey().data(), reinterpret_cast<const unsigned char*>(token.data()), length, sealed.data())) {
      state.SkipWithError("EVP seal failed");
      break;
    }
    benchmark::DoNotOptimize(sealed.data());
    benchmark::ClobberMemory();
  }
}

void bareOpenBench(benchmark::State& state) {
  const int length = static_cast<int>(state.range(0));
  const std::string token = tokenOf(static_cast<std::size_t>(length));
  std::vector<unsigned char> sealed(kIvBytes + length + kTagBytes);
  std::vector<unsigned char> plaintext(static_cast<std::size_t>(length));
  if (!bareSeal(benchKey().data(), reinterpret_cast<const unsigned char*>(token.data()), length, sealed.data())) {
    state.SkipWithError("EVP seal failed");
  }
  for (auto _ : state) {
    if (!bareOpen(benchKey().data(), sealed.data(), length, plaintext.data())) {
      state.SkipWithError("EVP open failed");
      break;
    }
    benchmark::DoNotOptimize(plaintext.data());
    benchmark::ClobberMemory();
  }
}

BENCHMARK(encryptTokenBench)->Arg(40)->Arg(200);
BENCHMARK(bareSealBench)->Arg(40)->Arg(200);
BENCHMARK(decryptTokenBench)->Arg(40)->Arg(200);
BENCHMARK(bareOpenBench)->Arg(40)->Arg(200);

// Keeps the median of every benchmark while the console shows the usual table.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  MedianReporter() : ConsoleReporter(OO_Tabular) {}  // no colour codes in logs

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" && !run.error_occurred) {
        medians[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedCPUTime();
      }
    }
  }

  std::map<std::string, double> medians;  // CPU ns per operation
};

void printRatios(const std::map<std::string, double>& medians) {
  struct Pair {
    const char* operation;
    const char* measured;
    const char* reference;
  };
  const Pair pairs[] = {{"encryptToken", "encryptTokenBench", "bareSealBench"},
                        {"decryptToken", "decryptTokenBench", "bareOpenBench"}};
  std::printf("\nMedians, CPU ns per operation, against bare EVP AES-256-GCM with a fresh context:\n");
  std::printf("%-14s %6s %12s %12s %8s\n", "operation", "bytes", "cipher ns", "bare EVP ns", "ratio");
  for (const Pair& pair : pairs) {
    for (const char* bytes : {"40", "200"}) {
      auto measured = medians.find(std::string(pair.measured) + "/" + bytes);
      auto reference = medians.find(std::string(pair.reference) + "/" + bytes);
      if (measured == medians.end() || reference == medians.end()) continue;
      std::printf("%-14s %6s %12.0f %12.0f %7.2fx\n", pair.operation, bytes, measured->second, reference->second,
                  measured->second / reference->second);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Interleaved repetitions and medians unless the command line says otherwise
  // (later flags win).
  std::vector<char*> args{argv[0]};
  std::string defaults[] = {"--benchmark_repetitions=15", "--benchmark_enable_random_interleaving=true",
                            "--benchmark_report_aggregates_only=true", "--benchmark_min_time=0.2"};
  for (std::string& flag : defaults) args.push_back(flag.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());

  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  printRatios(reporter.medians);
  return 0;
}
