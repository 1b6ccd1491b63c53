// Helpers for tests that drive the test plugins (test_plugin.cc): the path of
// a built variant, installing a variant with its configuration into a
// directory, a temporary directory, parsing record lines, and the in-process
// control call.
//
// Thread safety: TempDir and Control objects: distinct objects safe, shared
// objects unsafe; the free functions: any thread.

#ifndef DVR_TESTPLUGINS_TEST_PLUGIN_CLIENT_H_
#define DVR_TESTPLUGINS_TEST_PLUGIN_CLIENT_H_

#include <dlfcn.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tp {

// The directory the test plugins are built into.
inline std::string pluginDir() {
  const char* dir = std::getenv("DVR_TEST_PLUGIN_DIR");
  return dir != nullptr ? dir : "testplugins";
}

// The built variant `variant` ("tp_full", "tp_bad", ...).
inline std::string built(const std::string& variant) {
  return pluginDir() + "/" + variant + ".so";
}

// A fresh directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/dvrtp.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Copies the variant to `path` (creating its directory) and writes its
// configuration beside it; returns `path`. A copy is a library of its own,
// with its own state, however often the variant is installed.
inline std::string install(const std::string& path, const std::string& variant,
                           const std::string& config = "") {
  namespace fs = std::filesystem;
  fs::create_directories(fs::path(path).parent_path());
  fs::copy_file(built(variant), path, fs::copy_options::overwrite_existing);
  std::ofstream(path + ".cfg") << config;
  return path;
}

// One record line of a test plugin.
struct Record {
  std::string entry;
  std::string name;
  long tid = 0;
  uint32_t code = 0, type = 0, flags = 0, source = 0, target = 0, len = 0, body0 = 0;
  std::string hex;

  std::string payload() const {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      out += static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
    }
    return out;
  }
};

inline std::vector<Record> parseRecords(const std::string& text) {
  std::vector<Record> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    Record r;
    fields >> r.entry;
    for (std::string f; fields >> f;) {
      const size_t eq = f.find('=');
      if (eq == std::string::npos) continue;
      const std::string k = f.substr(0, eq);
      const std::string v = f.substr(eq + 1);
      const auto num = [&] { return static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 0)); };
      if (k == "name") r.name = v;
      else if (k == "tid") r.tid = std::strtol(v.c_str(), nullptr, 0);
      else if (k == "code") r.code = num();
      else if (k == "type") r.type = num();
      else if (k == "flags") r.flags = num();
      else if (k == "source") r.source = num();
      else if (k == "target") r.target = num();
      else if (k == "len") r.len = num();
      else if (k == "body0") r.body0 = num();
      else if (k == "hex") r.hex = v;
    }
    out.push_back(r);
  }
  return out;
}

inline std::vector<Record> readReport(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return parseRecords(text.str());
}

// Entries of the records, in order ("Load", "Open", ...), optionally only
// those of the plugin file `name`.
inline std::vector<std::string> entries(const std::vector<Record>& records,
                                        const std::string& name = "") {
  std::vector<std::string> out;
  for (const Record& r : records) {
    if (name.empty() || r.name == name) out.push_back(r.entry);
  }
  return out;
}

// The control call of a test plugin that is already loaded from `path`.
// Holds a reference on the library while it lives.
class Control {
 public:
  explicit Control(const std::string& path)
      : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    if (handle_ == nullptr) throw std::runtime_error("test plugin not loaded: " + path);
    fn_ = reinterpret_cast<Fn>(dlsym(handle_, "tp_control"));
    if (fn_ == nullptr) throw std::runtime_error("no tp_control in " + path);
  }
  ~Control() { dlclose(handle_); }
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  int32_t operator()(const std::string& command) { return fn_(command.c_str(), nullptr, 0); }
  std::vector<Record> records() {
    const size_t length = static_cast<size_t>(fn_("records", nullptr, 0));
    std::string text(length + 1, '\0');
    fn_("records", text.data(), static_cast<uint32_t>(text.size()));
    text.resize(length);
    return parseRecords(text);
  }

 private:
  using Fn = int32_t (*)(const char*, char*, uint32_t);
  void* handle_;
  Fn fn_ = nullptr;
};

}  // namespace tp

#endif  // DVR_TESTPLUGINS_TEST_PLUGIN_CLIENT_H_
