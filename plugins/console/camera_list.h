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
#include <optional>
#include <string>
#include <string_view>

namespace admin {

constexpr size_t kMaxCameraListBytes = 1 << 20;
constexpr size_t kMaxCameras = 999;

// The list as compact JSON when `text` is a JSON list of at most kMaxCameras
// objects in at most kMaxCameraListBytes; nothing otherwise.
std::optional<std::string> cameraList(std::string_view text);

// `text` with the password of every `scheme://user:password@` in it
// replaced by `***`.
std::string maskPasswords(std::string text);

}  // namespace admin

#endif  // DVR_SAMPLES_ADMIN_CAMERA_LIST_H_
