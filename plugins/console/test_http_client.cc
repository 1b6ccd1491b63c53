/*
 * Gives the console's tests blocking calls built on asynchronous Asio operations: each call starts
 * an operation, runs a private io_context for a limited time and reads the result its handler
 * left. request() uses a fresh connection each time, while RawConnection keeps one open and
 * gathers what arrives in received_. Console builds on both the core harness and request():
 * launch() starts the core, awaitPort() learns the port, and start() adds a poll until the status
 * is served.
 */
#include "test_http_client.h"

#include <strings.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace admin::test {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

const tcp::endpoint endpointOf(uint16_t port) {
  return tcp::endpoint(net::ip::make_address("127.0.0.1"), port);
}

// Runs the context until its work is done or `timeout` passes.
void runFor(net::io_context& io, std::chrono::milliseconds timeout, const char* what) {
  // A context that has run out of work stays stopped, and run_for() would return at once without
  // this.
  io.restart();
  io.run_for(timeout);
  // The context counts as stopped once no work is left, so one that is not stopped here ran into
  // the time limit.
  if (!io.stopped()) throw std::runtime_error(std::string(what) + ": timed out");
}

}  // namespace

void pauseBriefly() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

std::string HttpResponse::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return {};
}

HttpResponse request(uint16_t port, const std::string& method, const std::string& target,
                     const std::string& body, const Headers& headers,
                     std::chrono::milliseconds timeout) {
  net::io_context io;
  beast::tcp_stream stream(io);
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  // Sets Content-Length; a PUT or POST without a body also gets one, of 0.
  if (!body.empty() || method == "PUT" || method == "POST") req.prepare_payload();
  req.keep_alive(false);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Raises Beast's default limit for a response; a body above 16 MiB makes the read fail and
  // request() throw.
  parser.body_limit(16 * 1024 * 1024);
  beast::error_code result;
  // Set once, so connecting, writing and reading share one deadline. When it passes, the pending
  // operation completes with a time-out error that lands in result.
  stream.expires_after(timeout);
  stream.async_connect(endpointOf(port), [&](beast::error_code ec) {
    if (ec) {
      result = ec;
      return;
    }
    http::async_write(stream, req, [&](beast::error_code ec2, size_t) {
      if (ec2) {
        result = ec2;
        return;
      }
      http::async_read(stream, buffer, parser, [&](beast::error_code ec3, size_t) { result = ec3; });
    });
  });
  // The extra second lets the stream's own deadline fire first: with a timeout of 2 s the stream
  // expires at 2 s and the context may run until 3 s.
  runFor(io, timeout + std::chrono::seconds(1), "HTTP request");
  if (result) throw std::runtime_error(method + " " + target + ": " + result.message());
  HttpResponse r;
  const auto& res = parser.get();
  r.status = static_cast<int>(res.result_int());
  r.body = res.body();
  for (const auto& f : res) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return r;
}

RawConnection::RawConnection(uint16_t port, int receiveBuffer) : socket_(io_) {
  socket_.open(tcp::v4());
  // The receive buffer bounds the window scale agreed on during the TCP handshake, so it has to be
  // set before that.
  if (receiveBuffer > 0) socket_.set_option(net::socket_base::receive_buffer_size(receiveBuffer));
  beast::error_code result = net::error::would_block;
  socket_.async_connect(endpointOf(port), [&](beast::error_code ec) { result = ec; });
  runFor(io_, std::chrono::seconds(10), "connect");
  if (result) throw std::runtime_error("connect: " + result.message());
}

RawConnection::~RawConnection() {
  beast::error_code ignored;
  socket_.close(ignored);
}

void RawConnection::send(const std::string& bytes) {
  // would_block stands for "not finished": if the 10 s pass before the handler runs, it is still
  // there and the check below throws.
  beast::error_code result = net::error::would_block;
  net::async_write(socket_, net::buffer(bytes), [&](beast::error_code ec, size_t) { result = ec; });
  io_.restart();
  io_.run_for(std::chrono::seconds(10));
  if (result) throw std::runtime_error("send: " + result.message());
}

// The handler writes to chunk and done on this stack frame, so the function may not return while
// the read is pending. After a time-out the read is cancelled and the context run until the
// handler has finished; that abort does not count as a close.
bool RawConnection::readSome(std::chrono::milliseconds timeout) {
  char chunk[16384];
  bool done = false;
  socket_.async_read_some(net::buffer(chunk), [&](beast::error_code ec, size_t n) {
    received_.append(chunk, n);
    if (ec && ec != net::error::operation_aborted) closed_ = true;
    done = true;
  });
  io_.restart();
  io_.run_for(timeout);
  if (!done) {
    socket_.cancel();
    io_.restart();
    io_.run();  // the cancelled read completes
  }
  return !closed_;
}

std::string RawConnection::readUntil(const std::string& needle, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // Searches all text received so far, so a needle split over two reads is found and one that came
  // earlier returns at once. Callers must check the result, as a time-out returns the text too.
  while (received_.find(needle) == std::string::npos && !closed_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    readSome(left);
  }
  return received_;
}

bool RawConnection::closedWithin(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // closed_ stays set once an end of stream or error was seen, so a later call returns true
  // without waiting.
  while (!closed_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    readSome(left);
  }
  return true;
}

Console::Console() { dir_.addPlugin("admin"); }

void Console::launch(const std::string& settings) {
  // A port file left by an earlier launch would make awaitPort() take the old port.
  std::filesystem::remove(std::filesystem::path(dir_.path()) / "admin.port");
  // The console's lines go after what the test wrote for other plugins.
  if (!settings.empty()) {
    const std::string others = dir_.exists("plugins.conf") ? dir_.readFile("plugins.conf") : "";
    const std::string mine = "# console\n";
    // Everything from the marker on is replaced, so a second launch does not pile up settings:
    // "a=1", marker, "console.port=0" becomes "a=1", marker and the new lines. With no marker,
    // find() gives npos and the whole file is kept.
    dir_.writeFile("plugins.conf", others.substr(0, others.find(mine)) + mine + settings);
  }
  core_ = std::make_unique<dvr::test::CoreProcess>(dir_);
}

void Console::start(const std::string& settings) {
  launch(settings);
  awaitPort();
  const bool serving = eventually([&] {
    try {
      // The token is read anew on each attempt, and exceptions count as not serving yet.
      return request(port_, "GET", "/api/status", "", auth()).status == 200;
    } catch (const std::exception&) {
      return false;
    }
  });
  if (!serving) throw std::runtime_error("no status from the console; console:\n" + core_->console());
}

void Console::awaitPort() {
  // The file can exist before its content is written, so an empty one counts as not there.
  if (!eventually([&] { return dir_.exists("admin.port") && !dir_.readFile("admin.port").empty(); })) {
    throw std::runtime_error("the console wrote no admin.port; console:\n" + core_->console());
  }
  port_ = static_cast<uint16_t>(std::stoi(dir_.readFile("admin.port")));
}

// Trailing newlines and spaces are cut because the token goes into a header line, which a newline
// would break.
std::string Console::token() const {
  std::string t = dir_.readFile("admin.token");
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  return t;
}

// Needs an earlier launch(). The core object is kept, so its captured output can still be read
// afterwards.
int Console::stop() {
  core_->sendStop();
  return core_->wait();
}

}  // namespace admin::test
