/*
 * Hands out one shared counter set, built on first use.
 */
#include "log/status_counters.h"

namespace dvr {

StatusCounters& statusCounters() {
  static StatusCounters counters;
  return counters;
}

}  // namespace dvr
