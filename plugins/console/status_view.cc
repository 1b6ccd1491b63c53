/*
 * Reads the core's XML status document into plain fields, and turns those fields plus the caller's
 * runtime values into the console's JSON. The small helpers accept a null node and yield a
 * fallback, so parse() can chain look-ups of optional elements and insists on two things: the
 * module list and the core's entry. Strings are copied out, so a StatusView holds nothing of the
 * XML. tagOf() and toJson() shorten file names the same way, which keeps a plugin's name alike in
 * both.
 */
#include "status_view.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "rapidxml.hpp"

namespace admin {
namespace {

using Node = rapidxml::xml_node<char>;

const Node* child(const Node* n, const char* name) {
  return n == nullptr ? nullptr : n->first_node(name);
}

// A missing attribute and an empty one both come back as "", so callers cannot tell them apart.
std::string text(const Node* n, const char* attribute) {
  const auto* a = n == nullptr ? nullptr : n->first_attribute(attribute);
  return a == nullptr ? std::string() : std::string(a->value(), a->value_size());
}

// The whole text must be a decimal number: "12" gives 12, while "12ms" leaves end on the 'm' and
// gives the fallback. Values beyond 64 bits are clamped by strtoll, not rejected.
int64_t number(const Node* n, const char* attribute, int64_t fallback = 0) {
  const std::string s = text(n, attribute);
  if (s.empty()) return fallback;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  return (end != nullptr && *end == '\0') ? v : fallback;
}

// Any text other than "0" and "false" counts as true; the fallback covers a missing or empty
// attribute.
bool flag(const Node* n, const char* attribute, bool fallback) {
  const std::string s = text(n, attribute);
  if (s.empty()) return fallback;
  return !(s == "0" || s == "false");
}

}  // namespace

// The low 16 bits are dropped and the next eight kept: -2147155968 is 0x80050000 in its low 32
// bits and gives 5. The cast to unsigned makes the shift of a negative ID well defined.
uint32_t pluginIdOf(int64_t id) {
  if (id == kCoreId) return 0;
  return static_cast<uint32_t>((static_cast<uint64_t>(id) >> 16) & 0xFFu);
}

StatusView StatusView::parse(const std::string& xml) {
  // rapidxml parses in place, writing into zero-terminated text, and its nodes point into that
  // text. The buffer therefore has to be a mutable copy that lives as long as doc.
  std::vector<char> buffer(xml.begin(), xml.end());
  buffer.push_back('\0');
  rapidxml::xml_document<char> doc;
  doc.parse<0>(buffer.data());
  const Node* nvrx = doc.first_node("Nvrx");
  const Node* modules = child(nvrx, "Modules");
  if (modules == nullptr) throw std::runtime_error("no Nvrx/Modules element");

  StatusView s;
  s.throttlingEnabled = flag(child(nvrx, "Memory"), "Throttling", true);
  s.totalLoadTimeMs = number(modules, "TotalLoadTimeMs");
  s.totalOpenTimeMs = number(modules, "TotalOpenTimeMs");
  const Node* product = child(nvrx, "Product");
  s.productFamily = text(product, "Family");
  s.productVersion = text(product, "Version");

  const Node* core = nullptr;
  for (const Node* m = modules->first_node("Module"); m != nullptr; m = m->next_sibling("Module")) {
    // A Module without a readable ID counts as 0, so it is not taken for the core.
    if (number(m, "ID", 0) == kCoreId) {
      core = m;
      break;
    }
  }
  if (core == nullptr) throw std::runtime_error("no core Module element");
  s.version = text(core, "Version");
  if (const Node* library = child(core, "Library")) {
    s.haveLibrary = true;
    s.libraryName = text(library, "Name");
    s.libraryFilename = text(library, "Filename");
    s.libraryVersion = text(library, "Version");
  }
  for (const Node* p = core->first_node("Plugin"); p != nullptr; p = p->next_sibling("Plugin")) {
    const int64_t id = number(p, "ID", 0);
    // Loaded plugins carry their id from bit 16 up, so a positive ID below 0x10000 can be a
    // failure number alone. A missing ID reads as 0 and goes on to the modules.
    if (id > 0 && id < 0x10000) {  // a failed plugin's number
      FailedView f;
      f.id = id;
      f.filename = text(p, "Filename");
      f.code = number(p, "OpenCode");
      for (const Node* m = modules->first_node("Module"); m != nullptr;
           m = m->next_sibling("Module")) {
        if (number(m, "ID", 0) == id) f.reason = text(m, "Version");
      }
      s.failed.push_back(std::move(f));
      continue;
    }
    ModuleView v;
    v.id = id;
    v.filename = text(p, "Filename");
    v.opened = flag(p, "Opened", false);
    v.loadTimeMs = number(p, "LoadTimeMs");
    v.openTimeMs = number(p, "OpenTimeMs");
    v.openCode = number(p, "OpenCode");
    // -1 marks a level the document does not give, since 0 could be a real one.
    v.logLevel = number(p, "LogLevel", -1);
    v.logLevelDefault = number(p, "LogLevelDefault", -1);
    s.modules.push_back(std::move(v));
  }
  return s;
}

// The pointer leads into the modules vector, so it holds until that vector changes or the view
// goes; null when no entry has the ID.
const ModuleView* StatusView::module(int64_t id) const {
  for (const auto& m : modules) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

std::string StatusView::tagOf(uint32_t pluginId) const {
  if (pluginId == 0) return "core";
  for (const auto& m : modules) {
    // The name ends at the first dot: "admin.so" gives "admin", "a.b.so" gives "a". Without a dot,
    // find() returns npos and substr() keeps the whole name.
    if (m.id != kCoreId && pluginIdOf(m.id) == pluginId) return m.filename.substr(0, m.filename.find('.'));
  }
  char tag[8];
  // The mask keeps the number to two hex digits, so id 10 becomes "PI0a" and the text fits the
  // buffer.
  snprintf(tag, sizeof tag, "PI%02x", pluginId & 0xFFu);
  return tag;
}

nlohmann::json toJson(const StatusView& s, const Runtime& r) {
  using nlohmann::json;
  json modules = json::array();
  bool first = true;
  for (const auto& m : s.modules) {
    // The first entry alone can be the core; a later one with the same ID is a plugin and keeps
    // its file name.
    const bool isCore = first && m.id == kCoreId;
    first = false;
    modules.push_back({{"id", m.id},
                       // A plugin without an address of its own has none.
                       {"pluginId", isCore ? json(0) : m.id == kCoreId ? json(nullptr) : json(pluginIdOf(m.id))},
                       {"name", isCore ? std::string("core") : m.filename.substr(0, m.filename.find('.'))},
                       {"filename", m.filename},
                       {"opened", m.opened},
                       {"loadTimeMs", m.loadTimeMs},
                       {"openTimeMs", m.openTimeMs},
                       {"openCode", m.openCode},
                       {"logLevel", m.logLevel},
                       {"logLevelDefault", m.logLevelDefault}});
  }
  json failed = json::array();
  for (const auto& f : s.failed) {
    failed.push_back({{"id", f.id}, {"filename", f.filename}, {"code", f.code}, {"reason", f.reason}});
  }
  // Throttling is reported active only while it is also enabled, whatever the runtime value says.
  // The supervisor stays null unless a Library element was found.
  json out = {
      {"version", s.version},
      {"product", {{"family", s.productFamily}, {"version", s.productVersion}}},
      {"supervisor", nullptr},
      {"memory",
       {{"throttlingEnabled", s.throttlingEnabled},
        {"throttlingActive", s.throttlingEnabled && r.throttlingActive},
        {"inUseBytes", r.memoryInUse ? json(*r.memoryInUse) : json(nullptr)}}},
      {"totalLoadTimeMs", s.totalLoadTimeMs},
      {"totalOpenTimeMs", s.totalOpenTimeMs},
      {"modules", std::move(modules)},
      {"failed", std::move(failed)},
  };
  if (s.haveLibrary) {
    out["supervisor"] = {
        {"name", s.libraryName}, {"filename", s.libraryFilename}, {"version", s.libraryVersion}};
  }
  return out;
}

std::optional<int64_t> residentBytes() {
  FILE* f = fopen("/proc/self/statm", "re");
  if (f == nullptr) return std::nullopt;
  long long size = 0, resident = 0;
  // The first two fields of statm are the total and the resident size in pages, hence the page
  // size below: 2500 pages of 4096 bytes are 10240000 bytes.
  const int n = fscanf(f, "%lld %lld", &size, &resident);
  fclose(f);
  if (n != 2) return std::nullopt;
  return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

}  // namespace admin
