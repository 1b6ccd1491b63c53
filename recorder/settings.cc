/*
 * Parses name=value lines once into a map of trimmed strings, then answers lookups from that map.
 * Load just fetches the file's text; FromText does all the parsing, and Number converts the stored
 * string anew at each call.
 */
#include "settings.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace dvr::rec {
namespace {

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r") + 1 - b);
}

}  // namespace

Settings Settings::Load(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return FromText(text.str());
}

Settings Settings::FromText(const std::string& text) {
  Settings s;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    line = Trim(line);
    const size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    // Splits at the first '=', so "a=b=c" stores "b=c" under "a"; a repeated name keeps its last
    // value.
    s.values_[Trim(line.substr(0, eq))] = Trim(line.substr(eq + 1));
  }
  return s;
}

std::string Settings::Text(const std::string& name, const std::string& fallback) const {
  auto it = values_.find(name);
  return it == values_.end() ? fallback : it->second;
}

int64_t Settings::Number(const std::string& name, int64_t fallback, int64_t low, int64_t high,
                         std::string* bad) const {
  auto it = values_.find(name);
  if (it == values_.end()) return fallback;
  const std::string& v = it->second;
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(v.c_str(), &end, 10);
  // An empty value needs its own test, because strtoll then leaves end on the terminator just as a
  // full parse does; errno catches overflow, and *end rejects "4x".
  if (v.empty() || errno != 0 || *end != '\0' || n < low || n > high) {
    if (bad != nullptr) *bad = name + "=" + v;
    return fallback;
  }
  return n;
}

}  // namespace dvr::rec
