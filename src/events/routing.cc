/*
 * Decides delivery in two stages: a stored record goes by its target alone, any other by its type
 * with TypeModifier masked off, combined with who posted it and the plugin's subscription words.
 */
#include "events/routing.h"

namespace dvr {

using namespace lm::core;

bool wantsEvent(uint32_t address, const PluginInfo& info, const EventParms& e) {
  if ((e.flags & StoredFlag) != 0) return SameModule(address, e.target);
  const uint32_t t = e.type & ~TypeModifier;
  const bool own = SameModule(address, e.source);
  switch (t) {
    case VideoType:
    case AudioType: {
      const bool modifier = (e.type & TypeModifier) != 0;
      // Without the modifier, a module's own record comes back only when its output flag is set,
      // whatever the subscription word says; with the modifier, own records go on to the
      // subscription test below.
      if (!modifier && own) return e.output();
      if (modifier && address != CoreAddress && PluginIdOf(address) == 0) return false;
      const uint32_t word = t == VideoType ? info.videoSubscription : info.audioSubscription;
      return (word & receives) != 0;
    }
    case AlarmType: return (info.alarmSubscription & receives) != 0;
    case PtzType: return (info.ptzSubscription & receives) != 0;
    case SerialType: return (info.serialSubscription & receives) != 0;
    case PosType: return (info.posSubscription & receives) != 0;
    case WatchdogType: return own;
    case LogType: return !own && (info.logSubscription & receives) != 0;
    case ConfigType: return !own || e.returnToSource() != 0;
    case AnalyticType:
      return own ? e.returnToSource() != 0 : (info.analyticSubscription & receives) != 0;
    default: return false;
  }
}

}  // namespace dvr
