// admin.so: a web console for the running core (plugin id 0x30).
//
// The dispatcher side only records: every delivered event is counted per
// type and second (atomics, no lock), log records are copied into a ring,
// the core's module status documents and memory notices are kept. An HTTP
// server on a thread of its own (started in Open, joined in Close) serves the
// page and the JSON API from that state and posts module delta documents
// when a log level is changed. The Recorder section comes from searches the
// server thread starts; their results arrive here as stored events addressed
// to this module and are handed to the server's RecorderSearches.
//
// Files in the working folder: plugins.conf (the console.* settings,
// optional; admin_settings.h), admin.token (the bearer token, created at
// first start, mode 0600), users.json (the people who log in, read only:
// users_file.h), admin.port (the port listened on, rewritten at every
// start), console.crt and console.key (the self-signed pair of
// console.tls_self_signed; tls_context.h). admin.json, the settings file of
// earlier versions, is no longer read: a Warning says so while it is there.

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "admin_settings.h"
#include "console_server.h"
#include "tls_context.h"
#include "console_state.h"
#include "live_hub.h"
#include "metrics_text.h"
#include "dvrcore/plugin.hpp"
#include "plugin_settings.h"

namespace admin {
namespace {

using namespace lm::core;

constexpr uint32_t kPluginId = 0x30;
constexpr char kTokenFile[] = "admin.token";
constexpr char kPortFile[] = "admin.port";

int64_t wallClockMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Whether a core alarm is a memory notice, and its Throttling value.
std::optional<bool> memoryNotice(std::string_view xml) {
  xml = xml.substr(0, 256);
  if (xml.find("<Memory") == std::string_view::npos) return std::nullopt;
  const size_t at = xml.find("Throttling=\"");
  if (at == std::string_view::npos) return std::nullopt;
  return xml.substr(at + 12, 1) == "1";
}

// A module status document (not a delta someone posted with the core's
// address).
bool isStatusDocument(std::string_view xml) {
  const std::string_view head = xml.substr(0, 128);
  return head.find("<Modules") != std::string_view::npos &&
         head.find("Delta=") == std::string_view::npos;
}

class AdminPlugin : public dvrcore::Plugin {
 public:
  int32_t onLoad(PluginInfo& info) override {
    info.moduleAddress = dvrcore::PluginAddress(kPluginId);
    info.videoSubscription = receives;
    info.audioSubscription = receives;
    info.alarmSubscription = receives;
    info.ptzSubscription = receives;
    info.serialSubscription = receives;
    info.logSubscription = receives;
    info.posSubscription = receives;
    info.analyticSubscription = receives;
    return 0;
  }

  int32_t onOpen() override {
    const SettingsResult settings = readSettings(dvr::plugins::Settings::Load());
    for (const std::string& problem : settings.problems) say(dvrcore::LogWarning, problem);
    if (const std::string retired = retiredSettingsWarning(); !retired.empty()) {
      say(dvrcore::LogWarning, retired);
    }
    const Settings& s = settings.settings;
    // HTTPS, or the reason the console does not listen: it never falls back
    // to plain HTTP when TLS was asked for.
    std::shared_ptr<boost::asio::ssl::context> tls;
    std::string fingerprint;
    if (!s.tlsCert.empty() && s.tlsKey.empty()) {
      say(dvrcore::LogError, "admin console does not listen: console.tls_cert is set without console.tls_key");
      return 1;
    }
    if (s.tlsCert.empty() && !s.tlsKey.empty()) {
      say(dvrcore::LogError, "admin console does not listen: console.tls_key is set without console.tls_cert");
      return 1;
    }
    if (s.tls()) {
      TlsSetup t = makeTlsContext({s.tlsCert, s.tlsKey, s.tlsSelfSigned, s.address, hostName()});
      if (!t.context) {
        say(dvrcore::LogError, "admin console does not listen: " + t.error);
        return 1;
      }
      for (const std::string& w : t.warnings) say(dvrcore::LogWarning, "admin console: " + w);
      if (t.made) {
        say(dvrcore::LogInfo, std::string("admin console made a self-signed certificate: ") + kSelfSignedCert +
                                  " and " + kSelfSignedKey);
      }
      tls = std::move(t.context);
      fingerprint = std::move(t.fingerprint);
    } else if (!isLoopback(s.address) && !s.plainHttp) {
      say(dvrcore::LogError,
          "admin console does not listen on " + s.address +
              ": an address other than loopback needs HTTPS (console.tls_cert and console.tls_key, "
              "or console.tls_self_signed=1), or console.plain_http=1 for plain HTTP");
      return 1;
    }
    TokenResult token = loadOrCreateToken(kTokenFile);
    if (!token.error.empty()) say(dvrcore::LogError, token.error + "; only logins by name work");
    if (!token.warning.empty()) say(dvrcore::LogWarning, token.warning);
    if (token.created) say(dvrcore::LogInfo, std::string("admin console token written to ") + kTokenFile);

    state_ = std::make_unique<ConsoleState>(s.logLines);
    ServerHooks hooks;
    hooks.postDelta = [this](const std::string& xml) {
      return postEvent(ConfigType, LiveFlag | XmlFlag, xml.data(), static_cast<uint32_t>(xml.size()));
    };
    hooks.log = [this](int32_t level, const std::string& text) { say(level, text); };
    // Search requests of any type reach every provider; video is the
    // recorder's own kind.
    hooks.search = [this](uint32_t number, const std::string& query) {
      return search(VideoType, address() | number, query);
    };
    hooks.cancel = [this](uint32_t number) { cancel(address() | number); };
    // The motion plugin answers searches of the alarm type.
    hooks.searchAlarms = [this](uint32_t number, const std::string& query) {
      return search(AlarmType, address() | number, query);
    };
    server_ = std::make_unique<ConsoleServer>(*state_, s, std::move(token.token), std::move(hooks));
    if (tls) server_->useTls(std::move(tls));
    const std::string error = server_->start();
    if (!error.empty()) {
      server_.reset();
      say(dvrcore::LogError, "admin console: " + error);
      return 1;
    }
    if (FILE* f = fopen(kPortFile, "we")) {
      fprintf(f, "%u\n", server_->port());
      fclose(f);
    }
    const std::string host = s.address.find(':') != std::string::npos ? "[" + s.address + "]" : s.address;
    const std::string where = host + ":" + std::to_string(server_->port());
    if (server_->tls()) {
      // Whoever opens the page checks the fingerprint the browser shows
      // against this one before trusting a self-signed certificate.
      say(s.tlsSelfSigned || !isLoopback(s.address) ? dvrcore::LogWarning : dvrcore::LogInfo,
          "admin console serves HTTPS on " + where + " (certificate SHA-256 fingerprint " + fingerprint +
              ")");
    } else if (!isLoopback(s.address)) {
      say(dvrcore::LogWarning, "admin console serves plain HTTP on " + where +
                                   ", not only on this machine's loopback interface, as "
                                   "console.plain_http asks: passwords, pictures and recordings "
                                   "cross the network readable");
    }
    say(dvrcore::LogInfo, std::string("admin console at ") + (server_->tls() ? "https" : "http") + "://" +
                              where + "/");
    live_.store(server_.get(), std::memory_order_release);
    return 0;
  }

  void onClose() override {
    live_.store(nullptr, std::memory_order_release);
    if (server_) server_->stop();
  }

  void onUnload() override {
    server_.reset();
    state_.reset();
  }

  bool onEvent(const EventParms& e) override {
    ConsoleServer* server = live_.load(std::memory_order_acquire);
    if (server == nullptr) return false;
    if ((e.flags & StoredFlag) != 0) {
      // A result of one of the console's searches: copied, never kept.
      if (SameModule(e.target, address())) {
        server->recorder().onResult(e.target & 0xFFFFu, e.source, e.data, e.dataLen);
      }
      return false;
    }
    ConsoleState& state = *state_;
    const uint32_t type = e.type & ~TypeModifier;
    state.rates.record(type, server->secondsRunning());
    if (e.data == nullptr || e.dataLen == 0) return false;
    if (type == VideoType || type == AudioType) {
      // A camera's live frame: a copy to the live viewers' thread.
      if ((e.flags & LiveFlag) != 0) server->live().push(e.data, e.dataLen);
      return false;
    }
    const std::string_view payload(static_cast<const char*>(e.data), e.dataLen);
    if (type == LogType && (e.flags & LiveFlag) != 0) {
      state.tail.add(wallClockMs(), e.level(), e.source, payload);
      server->notify();
    } else if (type == ConfigType && e.source == CoreAddress && (e.flags & XmlFlag) != 0 &&
               isStatusDocument(payload)) {
      state.setStatus(payload.data(), payload.size());
      server->notify();
    } else if (type == ConfigType && e.source == CoreAddress && (e.flags & XmlFlag) != 0 &&
               isDeliveryTimes(payload)) {
      state.setDeliveryTimes(payload.data(), payload.size());
      server->notify();
    } else if (type == AlarmType && e.source == CoreAddress) {
      if (const auto active = memoryNotice(payload)) {
        state.throttlingActive.store(*active, std::memory_order_relaxed);
      }
    }
    return false;
  }

 private:
  // Logs a record and shows it in the console's own log tail too (the core
  // does not deliver a plugin's records back to it).
  void say(int32_t level, const std::string& text) {
    log(level, text);
    if (state_ && level >= logThreshold()) state_->tail.add(wallClockMs(), level, address(), text);
    if (ConsoleServer* server = live_.load(std::memory_order_acquire)) server->notify();
  }

  std::unique_ptr<ConsoleState> state_;   // from Open to Unload
  std::unique_ptr<ConsoleServer> server_;  // from Open to Unload
  // The server while open: what onEvent sees. Cleared before the server stops.
  std::atomic<ConsoleServer*> live_{nullptr};
};

}  // namespace
}  // namespace admin

DVRCORE_PLUGIN(admin::AdminPlugin)
