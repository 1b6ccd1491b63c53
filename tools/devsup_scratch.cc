/*
 * Builds a runtime folder in a fixed order: check the inputs and the target, mark the folder,
 * empty its plugins/, then copy the core, the installed plugins, the caller's plugins and the
 * identity script. The checks come first, so a wrong path or a foreign folder is refused before
 * anything is changed. Later failures leave the folder partly laid out. Filesystem errors mostly
 * travel through an error_code into fail, which words the reason for the caller.
 */
#include "devsup_scratch.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace devsup {
namespace {

namespace fs = std::filesystem;

// Its presence alone is tested; the text inside is for people.
constexpr const char* kMarker = ".devsup-scratch";

// Returns false so that a caller can report and leave in one statement. `error` must not be null.
bool fail(std::string* error, const std::string& what, const std::error_code& ec = {}) {
  *error = ec ? what + ": " + ec.message() : what;
  return false;
}

bool copyInto(const fs::path& from, const fs::path& to, std::string* error) {
  std::error_code ec;
  // Overwriting is needed: dvrcore and get_id.sh remain from an earlier layout, and a given plugin
  // may share its name with an installed one.
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  return !ec || fail(error, "cannot copy " + from.string() + " to " + to.string(), ec);
}

}  // namespace

bool layOutScratch(const ScratchPlan& plan, std::vector<std::string>* notes, std::string* error) {
  std::error_code ec;
  const fs::path dir = plan.dir;
  // Resolves links, so that the plugins, samples and script are looked for around the real core
  // and not around a link to it. It also fails when the core does not exist.
  const fs::path core = fs::canonical(plan.core, ec);
  if (ec) return fail(error, "no core at " + plan.core, ec);
  for (const std::string& p : plan.plugins) {
    if (fs::path(p).extension() != ".so") return fail(error, p + " is not a plugin file (*.so)");
    if (!fs::is_regular_file(p, ec)) return fail(error, "no plugin file " + p);
  }

  if (fs::exists(dir, ec)) {
    if (!fs::is_directory(dir, ec)) return fail(error, plan.dir + " is not a folder");
    // An empty folder needs no marker; one with content does.
    if (!fs::is_empty(dir, ec) && !fs::exists(dir / kMarker, ec)) {
      return fail(error, plan.dir +
                             " is not empty and was not laid out by devsup --scratch; "
                             "choose a new or empty folder");
    }
  }
  // Creates the folder itself too, which the marker needs.
  fs::create_directories(dir / "scripts", ec);
  if (ec) return fail(error, "cannot create " + plan.dir, ec);
  // Written before the copying, so that a layout which fails later can be repeated in the same
  // folder.
  std::ofstream(dir / kMarker) << "laid out by devsup --scratch from " << core.string() << "\n";
  // Only what devsup put there is replaced: the core and the plugins.
  fs::remove_all(dir / "plugins", ec);
  if (ec) return fail(error, "cannot clear " + (dir / "plugins").string(), ec);
  fs::create_directories(dir / "plugins", ec);
  if (ec) return fail(error, "cannot create " + (dir / "plugins").string(), ec);

  if (!copyInto(core, dir / "dvrcore", error)) return false;

  // The core's own plugins, then the installed samples, which the core does
  // not load from their folder; a file of plugins/ wins over a sample of the
  // same name.
  std::vector<fs::path> installed;
  for (const char* folder : {"plugins", "samples"}) {
    std::vector<fs::path> found;
    // With an error code, a folder that cannot be opened gives an empty range, so a core without
    // samples/ simply adds none.
    for (const auto& entry : fs::directory_iterator(core.parent_path() / folder, ec)) {
      if (entry.path().extension() != ".so" || !entry.is_regular_file()) continue;
      // `installed` holds the files of plugins/ by the time samples/ is read, which is what gives
      // plugins/ precedence.
      const bool taken = std::any_of(installed.begin(), installed.end(), [&](const fs::path& i) {
        return i.filename() == entry.path().filename();
      });
      if (!taken) found.push_back(entry.path());
    }
    // Directory order is unspecified; sorting makes the copy order repeatable.
    std::sort(found.begin(), found.end());
    installed.insert(installed.end(), found.begin(), found.end());
  }
  for (const fs::path& p : installed) {
    if (!copyInto(p, dir / "plugins" / p.filename(), error)) return false;
  }
  // Must follow the installed copies, so that a plugin given by the caller overwrites the
  // installed one of the same name.
  for (const std::string& p : plan.plugins) {
    const fs::path name = fs::path(p).filename();
    if (std::find_if(installed.begin(), installed.end(), [&](const fs::path& i) {
          return i.filename() == name;
        }) != installed.end()) {
      notes->push_back(p + " replaces the installed " + name.string());
    }
    if (!copyInto(p, dir / "plugins" / name, error)) return false;
  }

  // The installed identity script: <prefix>/share/dvrcore/scripts beside
  // <prefix>/lib/dvrcore/dvrcore.
  const fs::path script = core.parent_path().parent_path().parent_path() / "share" / "dvrcore" /
                          "scripts" / "get_id.sh";
  // For a core at /usr/lib/dvrcore/dvrcore the three parent steps lead to /usr. A script kept from
  // an earlier layout stays in use when none is installed, and then no note is added.
  if (fs::is_regular_file(script, ec)) {
    if (!copyInto(script, dir / "scripts" / "get_id.sh", error)) return false;
  } else if (!fs::exists(dir / "scripts" / "get_id.sh", ec)) {
    notes->push_back("no identity script at " + script.string() +
                     "; the core uses its built-in identity");
  }
  // The installed count still includes plugins that one of the caller's has replaced.
  notes->push_back("runtime folder " + plan.dir + ": dvrcore and " +
                   std::to_string(installed.size()) + " installed plugin(s) from " +
                   core.parent_path().string() + ", " + std::to_string(plan.plugins.size()) +
                   " of yours");
  return true;
}

}  // namespace devsup
