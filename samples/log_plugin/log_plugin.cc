// LogPI: the logging plugin. Appends every log record it receives (the core's
// and the plugins', live and stored) to "dvrcore.log" in the working
// directory, one line per record: local time with milliseconds, level name,
// sender, text.
//
// The sender is named as on the core's console: the plugin's file stem in
// lower case ("alarm_tally" for alarm_tally.so), "core" for the core, and
// "PIxx" (the plugin id in hex) for a plugin not yet named. The names come
// from the core itself: its "Loaded plugin xx:name" records at load time,
// then the module status document (a config event) with each plugin's file
// name.
//
// The file is kept below a size limit, so that a recorder that runs for years
// does not fill its disk with it: when a record takes it past the limit
// (DVRCORE_LOG_MAX_BYTES in the environment, 4096 or more; 16 MiB by
// default) it becomes "dvrcore.log.1", replacing the one before, and a new
// "dvrcore.log" begins.
//
// The core loads it first, from plugins/LogPI.so, and closes it last. Live
// records arrive through OnEvent on the dispatcher; during shut-down they also
// arrive directly on whatever thread posts them. Either way the payload is a
// core block like any other: this plugin writes each record at once and keeps
// no reference, but a logging plugin may keep one and give it back later.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <array>
#include <cerrno>
#include <cctype>
#include <mutex>
#include <string>
#include <string_view>

#include "dvrcore/plugin.hpp"

namespace {

using namespace lm::core;

const char* levelName(int32_t level) {
  if (level >= 100) return "CRIT";
  if (level >= 75) return "ERROR";
  if (level >= 50) return "WARN";
  if (level >= 25) return "INFO";
  return "DEBUG";
}

// The value of attribute `name` in the element text `tag`, entities decoded;
// empty when it is missing.
std::string attribute(std::string_view tag, std::string_view name) {
  const std::string key = " " + std::string(name) + "=\"";
  const size_t at = tag.find(key);
  if (at == std::string_view::npos) return {};
  const size_t start = at + key.size();
  const size_t end = tag.find('"', start);
  if (end == std::string_view::npos) return {};
  std::string value;
  for (size_t i = start; i < end; ++i) {
    static const struct { const char* entity; char c; } kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool decoded = false;
    for (const auto& e : kEntities) {
      if (tag.substr(i, strlen(e.entity)) == e.entity) {
        value += e.c;
        i += strlen(e.entity) - 1;
        decoded = true;
        break;
      }
    }
    if (!decoded) value += tag[i];
  }
  return value;
}

constexpr long kDefaultMaxBytes = 16L << 20;

long maxLogBytes() {
  const char* text = getenv("DVRCORE_LOG_MAX_BYTES");
  if (text == nullptr || *text == '\0') return kDefaultMaxBytes;
  char* end = nullptr;
  errno = 0;
  const long long value = strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 4096) return kDefaultMaxBytes;
  return value > (1LL << 30) ? (1L << 30) : static_cast<long>(value);
}

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

class LogPlugin : public dvrcore::Plugin {
  int32_t onLoad(PluginInfo& info) override {
    info.moduleAddress = dvrcore::PluginAddress(8);
    info.logSubscription = receives;
    return 0;
  }

  int32_t onOpen() override {
    std::lock_guard<std::mutex> hold(mu_);
    maxBytes_ = maxLogBytes();
    if (file_ == nullptr) file_ = fopen("dvrcore.log", "ae");
    return 0;
  }

  void onClose() override {
    std::lock_guard<std::mutex> hold(mu_);
    if (file_ != nullptr) fclose(file_);
    file_ = nullptr;
  }

  bool onEvent(const EventParms& e) override {
    if (e.data == nullptr || e.dataLen == 0) return false;
    const uint32_t type = e.type & ~TypeModifier;
    const std::string_view text(static_cast<const char*>(e.data), e.dataLen);
    if (type == LogType) {
      if (e.source == CoreAddress && (e.flags & StoredFlag) == 0) learnLoaded(text);
      writeRecord(e);
    } else if (type == ConfigType && e.source == CoreAddress) {
      learnStatus(text);
    }
    return false;
  }

  // "Loaded plugin xx:name", as the core logs each plugin it loaded.
  void learnLoaded(std::string_view text) {
    constexpr std::string_view kLoaded = "Loaded plugin ";
    if (text.substr(0, kLoaded.size()) != kLoaded || text.size() < kLoaded.size() + 4 ||
        text[kLoaded.size() + 2] != ':') {
      return;
    }
    const std::string hex(text.substr(kLoaded.size(), 2));
    char* end = nullptr;
    const unsigned long id = strtoul(hex.c_str(), &end, 16);
    if (end != hex.c_str() + 2) return;
    std::string name(text.substr(kLoaded.size() + 3));
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    std::lock_guard<std::mutex> hold(mu_);
    names_[id] = lowerCase(name);
  }

  // The module status document: <Plugin ID="address" Filename="file" .../>
  // per loaded plugin; the name is the file name without its extension.
  void learnStatus(std::string_view xml) {
    if (xml.find("<Modules") == std::string_view::npos) return;
    for (size_t at = xml.find("<Plugin "); at != std::string_view::npos;
         at = xml.find("<Plugin ", at + 1)) {
      const size_t close = xml.find('>', at);
      const std::string_view tag = xml.substr(at, close == std::string_view::npos ? close : close - at);
      const std::string id = attribute(tag, "ID");
      std::string file = attribute(tag, "Filename");
      if (id.empty() || file.empty()) continue;
      const long long address = strtoll(id.c_str(), nullptr, 10);
      // The core's own entry, and failed plugins (numbered 1, 2, ...).
      if (address == -2147483648LL || address < 0x10000) continue;
      const size_t dot = file.rfind('.');
      if (dot != std::string::npos && dot > 0) file.resize(dot);
      std::lock_guard<std::mutex> hold(mu_);
      names_[PluginIdOf(static_cast<uint32_t>(address))] = lowerCase(file);
    }
  }

  void writeRecord(const EventParms& e) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm local{};
    localtime_r(&tv.tv_sec, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    const bool stored = (e.flags & StoredFlag) != 0;
    const int32_t level = stored ? 0 : e.level();
    uint32_t len = e.dataLen;
    const char* text = static_cast<const char*>(e.data);
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r' || text[len - 1] == '\0')) --len;
    std::lock_guard<std::mutex> hold(mu_);
    if (file_ == nullptr) return;
    const uint32_t id = PluginIdOf(e.source);
    char sender[16];
    snprintf(sender, sizeof sender, "PI%02x", id);
    const std::string& name = names_[id];
    fprintf(file_, "%s.%03ld %-5s %s %s%.*s\n", stamp, static_cast<long>(tv.tv_usec / 1000),
            stored ? "STORE" : levelName(level), name.empty() ? sender : name.c_str(),
            stored ? "(stored) " : "",
            static_cast<int>(len), text);
    fflush(file_);
    if (ftell(file_) > maxBytes_) rotate();
  }

  // Caller holds mu_. A failed rename leaves the file growing rather than
  // losing records; the next record tries again.
  void rotate() {
    fclose(file_);
    file_ = nullptr;
    rename("dvrcore.log", "dvrcore.log.1");
    file_ = fopen("dvrcore.log", "ae");
  }

  std::mutex mu_;
  FILE* file_ = nullptr;  // guarded by mu_
  long maxBytes_ = kDefaultMaxBytes;  // guarded by mu_
  // Sender names by plugin id, as the core's console shows them; guarded by mu_.
  std::array<std::string, 256> names_{{"core"}};
};

}  // namespace

DVRCORE_PLUGIN(LogPlugin)
