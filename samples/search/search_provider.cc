// A stored-data provider: answers every search request with the number of
// stored alarm results the request asks for ("count=N", 5 when absent), each
// addressed to the requester, and stops as soon as the core refuses a result
// (the search was cancelled or the core is stopping).

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "dvrcore/plugin.hpp"

namespace {

using namespace lm::core;

class SearchProvider : public dvrcore::Plugin {
  int32_t onLoad(PluginInfo& info) override {
    info.moduleAddress = dvrcore::PluginAddress(0x21);
    info.alarmSubscription = provides;
    return 0;
  }

  void onSearch(const EventParms& request) override {
    const std::string query(static_cast<const char*>(request.data), request.dataLen);
    long count = 5;
    const size_t at = query.find("count=");
    if (at != std::string::npos) count = strtol(query.c_str() + at + 6, nullptr, 10);
    const uint32_t search = request.target & 0xFFFFu;
    long sent = 0;
    for (; sent < count; ++sent) {
      char text[160];
      const int n = snprintf(text, sizeof text,
                             "<?xml?><Nvrx><Result Search=\"%u\" Index=\"%ld\" Of=\"%ld\"/></Nvrx>",
                             search, sent, count);
      if (postResult(request, AlarmType, XmlFlag, text, static_cast<uint32_t>(n)) != 0) break;
    }
    log(dvrcore::LogInfo, "search " + std::to_string(search) + ": sent " + std::to_string(sent) +
                              " of " + std::to_string(count) + " results");
  }
};

}  // namespace

DVRCORE_PROVIDER_PLUGIN(SearchProvider)
