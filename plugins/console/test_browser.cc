/*
 * Starts chromedriver as a child process, opens one headless browser session in it and turns each
 * Browser method into WebDriver requests over local HTTP. The constructor picks a port, makes a
 * profile folder, forks the driver and waits for its session; the other methods need the session
 * id it stores. Everything goes through call(), which throws on a status other than 200.
 * shutdown() undoes the steps in reverse and serves both the destructor and a failed start.
 */
#include "test_browser.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <boost/asio/ip/tcp.hpp>

#include "test_http_client.h"

namespace admin::test {
namespace {

// The key under which WebDriver returns an element reference in its JSON.
constexpr char kElement[] = "element-6066-11e4-a52e-4f735466cecf";

// Binding to port 0 lets the kernel choose; the acceptor closes on return, which frees the port
// for the driver.
uint16_t freePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Gathers six bits per character and emits a byte once eight are there. Characters outside the
// alphabet, padding and line breaks among them, are skipped, and leftover bits are dropped: "TWE="
// gives "Ma" with two bits left over.
std::string base64Decode(const std::string& in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int bits = 0, acc = 0;
  for (char c : in) {
    const int v = value(c);
    if (v < 0) continue;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace

Browser::Browser() : port_(freePort()), profile_(std::string("/tmp/admin-browser-XXXXXX")) {
  if (mkdtemp(profile_.data()) == nullptr) throw std::runtime_error("mkdtemp");
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    const std::string portArg = "--port=" + std::to_string(port_);
    execl(kDriver, kDriver, portArg.c_str(), static_cast<char*>(nullptr));
    // _exit skips the exit handlers and stdio buffers copied from the test process, which would
    // otherwise run or be flushed twice.
    _exit(127);
  }
  // Parent and child both set the group, so it exists whichever runs first; shutdown() signals the
  // group by this number.
  setpgid(pid_, pid_);
  try {
    startSession();
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the child and the
    // folder are cleaned up here.
    shutdown();
    throw;
  }
}

Browser::~Browser() { shutdown(); }

void Browser::startSession() {
  using json = nlohmann::json;
  const bool ready = eventually([&] {
    try {
      return json::parse(request(port_, "GET", "/status", "", {}, 2s).body)["value"]["ready"] == true;
    } catch (const std::exception&) {
      // A refused connection or an incomplete reply just means not ready yet, and the poll goes
      // on.
      return false;
    }
  });
  if (!ready) throw std::runtime_error("chromedriver did not become ready");
  const json caps = {
      {"capabilities",
       {{"alwaysMatch",
         {{"goog:chromeOptions",
           {{"binary", kBrowser},
            {"args",
             {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--disable-dev-shm-usage", "--window-size=1280,900",
              "--user-data-dir=" + profile_}}}}}}}}};
  const json r = call("POST", "/session", caps, 60s);
  session_ = r["value"]["sessionId"];
  // Both limits are in milliseconds and lie below call()'s default of 30 s, so the driver reports
  // a slow script or page before the HTTP request gives up.
  call("POST", "/session/" + session_ + "/timeouts", {{"script", 10000}, {"pageLoad", 20000}});
}

// Runs in the destructor and in a catch block, so errors of the session's end are swallowed. The
// session is closed while the driver still answers, and the profile is removed after the driver
// has been reaped.
void Browser::shutdown() {
  if (!session_.empty()) {
    try {
      call("DELETE", "/session/" + session_, nullptr, 20s);
    } catch (const std::exception&) {
    }
    session_.clear();
  }
  if (pid_ > 0) {
    kill(-pid_, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + 10s;
    // 0 means the driver is still running; its pid or an error ends the loop. After 10 s the whole
    // group is killed.
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        break;
      }
      pauseBriefly();
    }
    pid_ = -1;
  }
  std::error_code ec;
  std::filesystem::remove_all(profile_, ec);
}

nlohmann::json Browser::call(const std::string& method, const std::string& path, const nlohmann::json& body,
                             std::chrono::milliseconds timeout) {
  const HttpResponse r = request(port_, method, path, body.is_null() ? "" : body.dump(),
                                 {{"Content-Type", "application/json"}}, timeout);
  // Parsing without exceptions lets a reply that is not JSON reach the status check, whose message
  // quotes its text.
  nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
  if (r.status != 200) throw std::runtime_error(method + " " + path + ": " + r.body.substr(0, 500));
  return j;
}

void Browser::open(const std::string& url) { call("POST", sessionPath("/url"), {{"url", url}}); }

nlohmann::json Browser::script(const std::string& code) {
  return call("POST", sessionPath("/execute/sync"), {{"script", code}, {"args", nlohmann::json::array()}})["value"];
}

// Throws when nothing matches, as the driver then answers with an error status. click() and type()
// look the element up anew each time.
std::string Browser::find(const std::string& css) {
  return call("POST", sessionPath("/element"), {{"using", "css selector"}, {"value", css}})["value"][kElement];
}

void Browser::click(const std::string& css) { call("POST", sessionPath("/element/" + find(css) + "/click")); }

void Browser::type(const std::string& css, const std::string& text) {
  call("POST", sessionPath("/element/" + find(css) + "/value"), {{"text", text}});
}

bool Browser::until(const std::string& code, std::chrono::milliseconds timeout) {
  // The script has to return the boolean true; 1 or a non-empty string does not count. A script
  // that throws ends the wait with an exception.
  return eventually([&] { return script(code) == true; }, timeout);
}

void Browser::resize(int width, int height) {
  call("POST", sessionPath("/window/rect"), {{"width", width}, {"height", height}});
}

void Browser::newTab() {
  const std::string handle = call("POST", sessionPath("/window/new"), {{"type", "tab"}})["value"]["handle"];
  // Creating a tab does not switch to it, so the session is moved by a second request.
  call("POST", sessionPath("/window"), {{"handle", handle}});
}

void Browser::screenshot(const std::string& path) {
  std::ofstream(path, std::ios::binary) << base64Decode(call("GET", sessionPath("/screenshot"))["value"]);
}

std::string screenshotPath(const std::string& name) {
  const char* out = std::getenv("DVR_BINARY_DIR");
  return std::string(out != nullptr ? out : ".") + "/" + name;
}

}  // namespace admin::test
