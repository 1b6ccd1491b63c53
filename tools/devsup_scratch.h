// A scratch runtime folder for trying plugins with an installed core. The
// core finds its plugins beside its own canonical path, so trying a plugin
// would mean writing into the installed plugins/ folder; devsup --scratch
// lays out a folder of its own instead:
//
//   DIR/dvrcore               a copy of the core
//   DIR/plugins/*.so          copies of the core's plugins/ (LogPI, and the
//                             recorder's where it is installed) and of the
//                             installed samples beside it in samples/, which
//                             the installed core itself does not load; then
//                             the given plugins
//   DIR/scripts/get_id.sh     the installed identity script, when there is one
//   DIR/.devsup-scratch       marks the folder as devsup's
//
// and the core runs there with DIR as its working folder, so core.xml and
// dvrcore.log land there too. A folder laid out before is laid out again
// (core and plugins replaced, settings and log kept); any other folder that
// is not empty is refused.
//
// Thread safety: plain functions; one caller at a time per folder.

#ifndef DVR_TOOLS_DEVSUP_SCRATCH_H_
#define DVR_TOOLS_DEVSUP_SCRATCH_H_

#include <string>
#include <vector>

namespace devsup {

struct ScratchPlan {
  std::string dir;                   // the folder to lay out
  std::string core;                  // the core to copy (a link is followed)
  std::vector<std::string> plugins;  // plugin files (*.so) to add
};

// Lays out `plan.dir`. Appends a line per notable step to `notes`; on failure
// returns false with the reason in `error`.
bool layOutScratch(const ScratchPlan& plan, std::vector<std::string>* notes, std::string* error);

}  // namespace devsup

#endif  // DVR_TOOLS_DEVSUP_SCRATCH_H_
