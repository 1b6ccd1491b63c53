// The MP4 export where the recorder's export library is not built (FFmpeg's
// libraries were missing): every export fails, saying so.
#include "mp4_export.h"

namespace dvr::rec {

ExportStatus ExportMp4(StoreReader&, const ExportRequest&, const std::string&, ExportInfo&,
                       std::string& error, const std::atomic<bool>*) {
  error = "this build has no MP4 export (FFmpeg's libraries were missing)";
  return ExportStatus::kFailed;
}

}  // namespace dvr::rec
