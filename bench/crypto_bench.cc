// Crypto requests per second for short, medium and page-sized texts, next to
// OpenSSL's raw AES-128-CBC over the same bytes in the same run.
//
// A request allocates and clears a work buffer and (to protect) takes 16
// random bytes from the thread's pool; the key is derived and expanded once
// per identity and thread, the pool refilled once per 16 protects. Raw CBC
// sets its key up on every call. Counters, all in thread CPU time: request_ns
// per request, raw_cbc_ns for raw CBC over the same text with its own key
// set-up, and x_raw_cbc, their ratio. Each request iteration also copies the
// text back into the record (the request replaces it); raw CBC needs no copy.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <time.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "crypto/crypto_request.h"
#include "dvrcore/plugin_api.h"

namespace {

const std::string kIdentity = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0\n";

class RawCbc {
 public:
  RawCbc()
      : cipher_(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr)), ctx_(EVP_CIPHER_CTX_new()) {
    for (int i = 0; i < 16; ++i) key_[i] = iv_[i] = static_cast<uint8_t>(i * 7);
  }
  ~RawCbc() {
    EVP_CIPHER_CTX_free(ctx_);
    EVP_CIPHER_free(cipher_);
  }
  // Encrypts n bytes (a multiple of 16) with a fresh key set-up, as a
  // request does.
  void encrypt(const uint8_t* in, uint8_t* out, size_t n) {
    int len = 0, tail = 0;
    EVP_EncryptInit_ex2(ctx_, cipher_, key_, iv_, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx_, 0);
    EVP_EncryptUpdate(ctx_, out, &len, in, static_cast<int>(n));
    EVP_EncryptFinal_ex(ctx_, out + len, &tail);
  }

 private:
  EVP_CIPHER* cipher_;
  EVP_CIPHER_CTX* ctx_;
  uint8_t key_[16];
  uint8_t iv_[16];
};

// CPU time of the calling thread, in nanoseconds: the machine may be shared,
// so wall time would charge other processes' work to ours.
double threadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// CPU nanoseconds of one raw CBC encryption of n bytes, measured once per
// size.
double rawCbcNs(size_t n) {
  static std::map<size_t, double> measured;
  auto found = measured.find(n);
  if (found != measured.end()) return found->second;
  RawCbc cbc;
  std::vector<uint8_t> in(n, 't'), out(n);
  long rounds = 0;
  const double start = threadCpuNs();
  double elapsed = 0;
  do {
    for (int i = 0; i < 1000; ++i) cbc.encrypt(in.data(), out.data(), n);
    benchmark::DoNotOptimize(out.data());
    rounds += 1000;
    elapsed = threadCpuNs() - start;
  } while (elapsed < 2e8);
  return measured[n] = elapsed / static_cast<double>(rounds);
}

void addCounters(benchmark::State& state, size_t n, double loop_cpu_ns) {
  const double request = loop_cpu_ns / static_cast<double>(state.iterations());
  const double raw = rawCbcNs(n);
  state.counters["request_ns"] = request;
  state.counters["raw_cbc_ns"] = raw;
  state.counters["x_raw_cbc"] = request / raw;
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}

void BM_CryptoProtect(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> text(n, 't');
  std::vector<uint8_t> buffer(n + 32);
  lm::core::EventParms record = lm::core::MakeEvent(lm::core::CryptoType, 0, 0x10000);
  record.data = buffer.data();
  record.dataLen = static_cast<uint32_t>(buffer.size());
  const double start = threadCpuNs();
  for (auto _ : state) {
    std::memcpy(buffer.data(), text.data(), n);
    record.setContentLen(static_cast<uint32_t>(n));
    record.flags = lm::core::CryptoPlain;
    if (dvr::serveCryptoRequest(record, kIdentity) != 0) state.SkipWithError("protect failed");
  }
  addCounters(state, n, threadCpuNs() - start);
}

void BM_CryptoUnprotect(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> buffer(n + 32, 't');
  lm::core::EventParms record = lm::core::MakeEvent(lm::core::CryptoType, 0, 0x10000);
  record.data = buffer.data();
  record.dataLen = static_cast<uint32_t>(buffer.size());
  record.setContentLen(static_cast<uint32_t>(n));
  record.flags = lm::core::CryptoPlain;
  if (dvr::serveCryptoRequest(record, kIdentity) != 0) state.SkipWithError("protect failed");
  const std::vector<uint8_t> sealed(buffer.begin(), buffer.begin() + record.contentLen());
  const double start = threadCpuNs();
  for (auto _ : state) {
    std::memcpy(buffer.data(), sealed.data(), sealed.size());
    record.setContentLen(static_cast<uint32_t>(sealed.size()));
    record.flags = lm::core::CryptoProtected;
    if (dvr::serveCryptoRequest(record, kIdentity) != 0) state.SkipWithError("unprotect failed");
  }
  addCounters(state, n, threadCpuNs() - start);
}

void BM_RawAes128Cbc(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  RawCbc cbc;
  std::vector<uint8_t> in(n, 't'), out(n);
  for (auto _ : state) {
    cbc.encrypt(in.data(), out.data(), n);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}

BENCHMARK(BM_CryptoProtect)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_CryptoUnprotect)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_RawAes128Cbc)->Arg(16)->Arg(256)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
