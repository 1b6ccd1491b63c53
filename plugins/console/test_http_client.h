// Test helpers for the console: a small HTTP client over Beast (every call
// with a time-out), a raw connection for malformed requests and log streams,
// and a core started in a runtime folder with admin.so loaded.
//
// Thread safety: distinct objects safe, shared objects unsafe.

#ifndef DVR_SAMPLES_ADMIN_TEST_HTTP_CLIENT_H_
#define DVR_SAMPLES_ADMIN_TEST_HTTP_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "core_harness.h"

namespace admin::test {

// What the tests against the running core share: time literals, the API's
// JSON, and the harness's time-outs (longer under an emulator) and clock.
using namespace std::chrono_literals;
using nlohmann::json;
using dvr::test::patience;
using dvr::test::underEmulator;
using dvr::test::wallClockUs;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  std::string body;
  Headers headers;
  std::string header(const std::string& name) const;  // case-insensitive; "" when absent
};

// One request on a fresh connection to 127.0.0.1:port. Throws
// std::runtime_error when the exchange fails or takes longer than `timeout`.
HttpResponse request(uint16_t port, const std::string& method, const std::string& target,
                     const std::string& body = "", const Headers& headers = {},
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A plain TCP connection to 127.0.0.1:port.
class RawConnection {
 public:
  // receiveBuffer > 0 sets SO_RCVBUF before connecting.
  explicit RawConnection(uint16_t port, int receiveBuffer = 0);
  ~RawConnection();
  void send(const std::string& bytes);
  // Reads until the received text contains `needle`, the peer closes or
  // `timeout` passes; returns everything received so far.
  std::string readUntil(const std::string& needle, std::chrono::milliseconds timeout);
  // Whether the peer closed the connection within `timeout` (data read on
  // the way is kept in received()).
  bool closedWithin(std::chrono::milliseconds timeout);
  const std::string& received() const { return received_; }

 private:
  // Reads once; false on end of stream or error, true on data or time-out.
  bool readSome(std::chrono::milliseconds timeout);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string received_;
  bool closed_ = false;
};

// The core with admin.so (and any other plugins added before start()) in a
// runtime folder, the console listening on a free port unless the settings
// name one.
class Console {
 public:
  Console();
  dvr::test::RuntimeDir& dir() { return dir_; }
  // Writes the console's settings (plugins.conf lines, after the lines
  // already there for other plugins; empty: none), starts the core and waits
  // until the console serves a status document.
  void start(const std::string& settings = "console.port=0\n");
  // The same without waiting for the console (which may not listen, or
  // speak TLS only).
  void launch(const std::string& settings = "console.port=0\n");
  // Waits until the launched console wrote admin.port and takes the port.
  void awaitPort();
  dvr::test::CoreProcess& core() { return *core_; }
  uint16_t port() const { return port_; }
  std::string token() const;
  Headers auth() const { return {{"Authorization", "Bearer " + token()}}; }
  // Stops the core (stop packet) and returns its exit status.
  int stop();

 private:
  dvr::test::RuntimeDir dir_;
  std::unique_ptr<dvr::test::CoreProcess> core_;
  uint16_t port_ = 0;
};

void pauseBriefly();  // 20 ms

// Polls `condition` every 20 ms until it holds or `timeout` passes.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    pauseBriefly();
  }
}

}  // namespace admin::test

#endif  // DVR_SAMPLES_ADMIN_TEST_HTTP_CLIENT_H_
