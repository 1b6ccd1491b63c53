// The camera plugin's state as the console passes it on: the answer to a
// video search whose query is `cameras` (camera/README.md) is one text, a
// JSON list with one object per camera. The console checks that form before
// it counts an answer, so results of other providers (recorder frames, other
// texts) are ignored by the caller, and it masks any password a URL in a
// string member still carries (`rtsp://user:***@host/...`): a password never
// leaves the console, whatever a provider sends.
//
// Thread safety: pure functions; any thread.

#ifndef DVR_SAMPLES_ADMIN_CAMERA_LIST_H_
#define DVR_SAMPLES_ADMIN_CAMERA_LIST_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace admin {

constexpr size_t kMaxCameraListBytes = 1 << 20;
constexpr size_t kMaxCameras = 999;

// The list as compact JSON when `text` is a JSON list of at most kMaxCameras
// objects in at most kMaxCameraListBytes; nothing otherwise. Passwords are
// masked in every string, nested objects' (a camera's `sub`) included.
std::optional<std::string> cameraList(std::string_view text);

// A camera connection as the live view needs it: stream n's main stream or
// its live sub-stream, whether it is connected and, when not, why (masked).
struct CameraLink {
  uint32_t stream = 0;
  bool sub = false;
  bool connected = false;
  std::string error;
};

// The connections of a list cameraList() gave: one per camera that was
// started, one more for its `sub` object. Members of the wrong type or a
// stream out of 1..999 leave that entry out.
std::vector<CameraLink> cameraLinks(std::string_view list);

// What a viewer's live grid needs (GET /api/live), as a JSON list by
// stream: every camera of `list` (cameraList(), may be empty) and every
// stream in `recordedLastUs` (stream, newest stored frame's time), each
// {"stream","name","state","connected","codec","width","height","sub",
// "subWidth","subHeight","recording"}: no URL and no error text. `recording`:
// a frame stored within the last 10 s before `nowUs`.
std::string viewerCameras(std::string_view list,
                          const std::vector<std::pair<uint32_t, int64_t>>& recordedLastUs,
                          int64_t nowUs);

}  // namespace admin

#endif  // DVR_SAMPLES_ADMIN_CAMERA_LIST_H_
