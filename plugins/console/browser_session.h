// Test helper: the console page in a real headless browser (chromium driven
// through chromedriver's WebDriver HTTP API), and the page's users.
//
// Thread safety: one Browser per thread.

#ifndef DVR_SAMPLES_ADMIN_BROWSER_SESSION_H_
#define DVR_SAMPLES_ADMIN_BROWSER_SESSION_H_

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_http_client.h"
#include "users_file.h"

namespace admin::test {

using namespace std::chrono_literals;
using nlohmann::json;

inline constexpr char kDriver[] = "/usr/bin/chromedriver";
inline constexpr char kBrowser[] = "/usr/bin/chromium";
inline constexpr char kElement[] = "element-6066-11e4-a52e-4f735466cecf";

inline uint16_t freePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

inline std::string base64Decode(const std::string& in) {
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

// chromedriver in a process group of its own, and one browser session.
class Browser {
 public:
  Browser() : port_(freePort()), profile_(std::string("/tmp/admin-browser-XXXXXX")) {
    if (mkdtemp(profile_.data()) == nullptr) throw std::runtime_error("mkdtemp");
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      const std::string portArg = "--port=" + std::to_string(port_);
      execl(kDriver, kDriver, portArg.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    setpgid(pid_, pid_);
    try {
      startSession();
    } catch (...) {
      shutdown();
      throw;
    }
  }

  ~Browser() { shutdown(); }

  void startSession() {
    const bool ready = eventually([&] {
      try {
        return json::parse(request(port_, "GET", "/status", "", {}, 2s).body)["value"]["ready"] == true;
      } catch (const std::exception&) {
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
    call("POST", "/session/" + session_ + "/timeouts", {{"script", 10000}, {"pageLoad", 20000}});
  }

  void shutdown() {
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

  json call(const std::string& method, const std::string& path, const json& body = json::object(),
            std::chrono::milliseconds timeout = 30s) {
    const HttpResponse r = request(port_, method, path, body.is_null() ? "" : body.dump(),
                                   {{"Content-Type", "application/json"}}, timeout);
    json j = json::parse(r.body, nullptr, false);
    if (r.status != 200) throw std::runtime_error(method + " " + path + ": " + r.body.substr(0, 500));
    return j;
  }
  std::string sessionPath(const std::string& rest) { return "/session/" + session_ + rest; }

  void open(const std::string& url) { call("POST", sessionPath("/url"), {{"url", url}}); }
  json script(const std::string& code) {
    return call("POST", sessionPath("/execute/sync"), {{"script", code}, {"args", json::array()}})["value"];
  }
  std::string find(const std::string& css) {
    return call("POST", sessionPath("/element"), {{"using", "css selector"}, {"value", css}})["value"][kElement];
  }
  void click(const std::string& css) { call("POST", sessionPath("/element/" + find(css) + "/click")); }
  void type(const std::string& css, const std::string& text) {
    call("POST", sessionPath("/element/" + find(css) + "/value"), {{"text", text}});
  }
  // Waits until `code` returns true in the page.
  bool until(const std::string& code, std::chrono::milliseconds timeout = 20s) {
    return eventually([&] { return script(code) == true; }, timeout);
  }
  void screenshot(const std::string& path) {
    std::ofstream(path, std::ios::binary) << base64Decode(call("GET", sessionPath("/screenshot"))["value"]);
  }

 private:
  uint16_t port_;
  std::string profile_;
  pid_t pid_ = -1;
  std::string session_;
};

// An admin "ann" and a viewer "vic" in the console's users file.
inline void addUsers(Console& c) {
  using users::Role;
  const std::vector<users::User> people = {
      {"ann", Role::kAdmin, users::hashPassword("ann's secret", users::kMinIterations)},
      {"vic", Role::kViewer, users::hashPassword("vic's secret", users::kMinIterations)}};
  ASSERT_EQ(users::writeUsersFile(c.dir().path() + "/users.json", people), "");
}

// Logs in through the page's form and waits for the console to show.
inline void logIn(Browser& b, const std::string& user, const std::string& password) {
  ASSERT_TRUE(b.until("return !document.querySelector('#login').hidden"))
      << b.script("return document.body.innerText");
  b.type("#login-user", user);
  b.type("#login-password", password);
  b.click("#login-submit");
  ASSERT_TRUE(b.until("return !document.querySelector('#console').hidden && "
                      "document.querySelector('#who-name').textContent === '" + user + "'"))
      << b.script("return document.body.innerText");
}

// Shows a view of the page ("#admin", "#live", "#cam=1") and waits for it.
inline void showView(Browser& b, const std::string& hash) {
  b.script("location.hash = '" + hash + "'");
  ASSERT_TRUE(b.until("return document.querySelector('main > .view:not([hidden])') !== null && "
                      "document.querySelector('#nav a.current') !== null && "
                      "location.hash === '" + hash + "'"))
      << b.script("return document.body.innerText");
}

}  // namespace admin::test

#endif  // DVR_SAMPLES_ADMIN_BROWSER_SESSION_H_
