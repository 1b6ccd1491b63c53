// Test helper: headless chromium driven through chromedriver's WebDriver
// HTTP API, for the console page's tests against the real core.
//
// Thread safety: distinct objects safe, shared objects unsafe.
#ifndef DVR_SAMPLES_ADMIN_TEST_BROWSER_H_
#define DVR_SAMPLES_ADMIN_TEST_BROWSER_H_

#include <sys/types.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

namespace admin::test {

constexpr char kDriver[] = "/usr/bin/chromedriver";
constexpr char kBrowser[] = "/usr/bin/chromium";

// chromedriver in a process group of its own, and one browser session.
class Browser {
 public:
  Browser();
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  nlohmann::json call(const std::string& method, const std::string& path,
                      const nlohmann::json& body = nlohmann::json::object(),
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void open(const std::string& url);
  // Runs `code` (a function body) in the page and returns its value.
  nlohmann::json script(const std::string& code);
  std::string find(const std::string& css);
  void click(const std::string& css);
  void type(const std::string& css, const std::string& text);
  // Waits until `code` returns true in the page.
  bool until(const std::string& code, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void resize(int width, int height);
  // Opens a new tab and makes it the one the session drives (the other
  // tab goes to the background).
  void newTab();
  void screenshot(const std::string& path);

 private:
  std::string sessionPath(const std::string& rest) const { return "/session/" + session_ + rest; }
  void startSession();
  void shutdown();

  uint16_t port_;
  std::string profile_;
  pid_t pid_ = -1;
  std::string session_;
};

// Where a test writes its screenshots: $DVR_BINARY_DIR, else the current
// folder.
std::string screenshotPath(const std::string& name);

}  // namespace admin::test

#endif  // DVR_SAMPLES_ADMIN_TEST_BROWSER_H_
