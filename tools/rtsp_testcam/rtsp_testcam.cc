// rtsp_testcam: a loopback RTSP camera for the camera plugin's tests, its
// benchmark and the run script. It serves N streams on 127.0.0.1 at
// rtsp://127.0.0.1:PORT/streamK (K = 1..N): a moving test picture with the
// wall-clock time burned in (when GStreamer's Pango plugin is there),
// encoded to H.264 or H.265, and a tone encoded
// to AAC or G.711, or a pre-encoded H.264 clip (--clip, e.g. an MP4 file;
// played once, at its own pace) so that encoding costs nothing while
// something is measured.
//
// Once it listens it prints one line, "rtsp_testcam ready port=PORT", and
// flushes: tests wait for that line, never for a time. SIGTERM or SIGINT
// stops it; started again with the same --port it plays a camera that came
// back after a reboot.
//
//   rtsp_testcam [--port 0] [--streams 1] [--codec h264|h265|jpeg]
//                [--audio aac|pcma|pcmu|none] [--width 320] [--height 240]
//                [--fps 25] [--kbps 500] [--slices 1] [--user U --password P]
//                [--clip FILE] [--still K]
//
// --port 0 picks a free port (printed in the ready line). --codec jpeg serves
// a codec the camera plugin does not take. --slices encodes each H.264 or
// H.265 picture as that many slices (sent in RTP packets of their own).
// --clip serves the H.264 video of FILE (any container GStreamer demuxes) on
// every stream, without audio. --still K makes stream K (0: none, the
// default) a mostly still picture (colour bars and the time) where a black
// block crosses from left to right below the middle now and then: for 4 s every 20 s, from
// the 5th second of each 20 s of the camera's running time, so that a motion
// detector has something to find.
//
// Threads: the GLib main loop only.

#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <glib-unix.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Options {
  int port = 0;
  int streams = 1;
  std::string codec = "h264";
  std::string audio = "pcma";
  int width = 320, height = 240, fps = 25, kbps = 500, slices = 1;
  std::string user, password, clip;
  int still = 0;
};

// How long the block of --still takes to cross, and how often it does.
constexpr gint64 kCrossUs = 4'000'000;
constexpr gint64 kCrossEveryUs = 20'000'000;
constexpr gint64 kCrossFromUs = 5'000'000;

[[noreturn]] void Usage(const char* why) {
  fprintf(stderr, "rtsp_testcam: %s\n", why);
  exit(2);
}

int Int(const char* text, int low, int high, const char* name) {
  char* end = nullptr;
  const long v = strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < low || v > high) {
    Usage((std::string(name) + " needs a whole number from " + std::to_string(low) + " to " +
           std::to_string(high))
              .c_str());
  }
  return static_cast<int>(v);
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) Usage(("missing value of " + a).c_str());
    const char* v = argv[++i];
    if (a == "--port") o.port = Int(v, 0, 65535, "--port");
    else if (a == "--streams") o.streams = Int(v, 1, 64, "--streams");
    else if (a == "--codec") o.codec = v;
    else if (a == "--audio") o.audio = v;
    else if (a == "--width") o.width = Int(v, 16, 4096, "--width");
    else if (a == "--height") o.height = Int(v, 16, 4096, "--height");
    else if (a == "--fps") o.fps = Int(v, 1, 120, "--fps");
    else if (a == "--kbps") o.kbps = Int(v, 16, 100000, "--kbps");
    else if (a == "--slices") o.slices = Int(v, 1, 16, "--slices");
    else if (a == "--user") o.user = v;
    else if (a == "--password") o.password = v;
    else if (a == "--clip") o.clip = v;
    else if (a == "--still") o.still = Int(v, 0, 64, "--still");
    else Usage(("unknown option " + a).c_str());
  }
  if (o.codec != "h264" && o.codec != "h265" && o.codec != "jpeg") Usage("--codec h264|h265|jpeg");
  if (o.audio != "aac" && o.audio != "pcma" && o.audio != "pcmu" && o.audio != "none") {
    Usage("--audio aac|pcma|pcmu|none");
  }
  if (o.user.empty() != o.password.empty()) Usage("--user and --password go together");
  return o;
}

// Whether GStreamer has `name` (clockoverlay comes with the Pango plugin,
// which a machine may lack: the picture then has no time burned in).
bool HasElement(const char* name) {
  GstElementFactory* f = gst_element_factory_find(name);
  if (f == nullptr) return false;
  gst_object_unref(f);
  return true;
}

std::string VideoBranch(const Options& o, int stream) {
  if (!o.clip.empty()) {
    // Demuxed and parsed, never decoded; played once at its own pace.
    return "filesrc location=\"" + o.clip + "\" ! parsebin ! h264parse ! " +
           "rtph264pay name=pay0 pt=96 config-interval=-1";
  }
  const std::string gop = std::to_string(o.fps);  // a key frame a second
  // The encoder's own choice otherwise (x264 makes a slice a thread).
  const std::string n = std::to_string(o.slices);
  const std::string slices264 = o.slices > 1 ? " threads=" + n + " option-string=slices=" + n : "";
  const std::string slices265 = o.slices > 1 ? " option-string=slices=" + n : "";
  const std::string caps = "video/x-raw,width=" + std::to_string(o.width) + ",height=" +
                           std::to_string(o.height) + ",framerate=" + std::to_string(o.fps) + "/1";
  std::string src = "videotestsrc is-live=true pattern=ball ! " + caps + " ! ";
  if (stream == o.still) {
    // Still bars with a block the timer of main() moves across (pad sink_1
    // of the compositor "mix"); the block starts out of sight.
    const std::string side = std::to_string(std::max(8, o.height / 6));
    src = "compositor name=mix background=black sink_1::xpos=" + std::to_string(o.width) +
          " sink_1::ypos=" + std::to_string(o.height / 2) + " ! " + caps + " ! videoconvert ! video/x-raw,format=I420 ! ";
    src = "videotestsrc is-live=true pattern=smpte75 ! " + caps + " ! mix.sink_0 " +
          "videotestsrc is-live=true pattern=black ! video/x-raw,width=" + side + ",height=" +
          side + ",framerate=" + std::to_string(o.fps) + "/1 ! mix.sink_1 " + src;
  }
  if (HasElement("clockoverlay")) {
    src += "clockoverlay text=\"S" + std::to_string(stream) + "\" time-format=\"%H:%M:%S\" ! ";
  }
  if (o.codec == "h264") {
    return src + "x264enc tune=zerolatency speed-preset=ultrafast bitrate=" +
           std::to_string(o.kbps) + " key-int-max=" + gop + slices264 +
           " ! video/x-h264,profile=baseline ! rtph264pay name=pay0 pt=96 config-interval=-1";
  }
  if (o.codec == "h265") {
    // 8-bit 4:2:0 (Main profile), as cameras send it; left to itself the
    // encoder takes the test source's widest format (4:4:4, 12 bits).
    return src + "videoconvert ! video/x-raw,format=I420 ! x265enc tune=zerolatency speed-preset=ultrafast bitrate=" +
           std::to_string(o.kbps) + " key-int-max=" + gop + slices265 +
           " ! video/x-h265,profile=main ! rtph265pay name=pay0 pt=96 config-interval=-1";
  }
  return src + "videoconvert ! video/x-raw,format=I420 ! jpegenc ! rtpjpegpay name=pay0 pt=26";
}

std::string AudioBranch(const Options& o) {
  const std::string src = "audiotestsrc is-live=true wave=sine freq=440 ! audioconvert ! "
                          "audioresample ! ";
  if (o.audio == "aac") {
    return src + "audio/x-raw,rate=16000,channels=1 ! voaacenc ! rtpmp4gpay name=pay1 pt=97";
  }
  if (o.audio == "pcma") return src + "audio/x-raw,rate=8000,channels=1 ! alawenc ! rtppcmapay name=pay1";
  if (o.audio == "pcmu") return src + "audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay name=pay1";
  return "";
}

// The blocks of --still: the compositor pads of the media made so far.
struct Still {
  int width = 0, side = 0;
  gint64 startUs = 0;
  std::vector<GstPad*> pads;
};

void OnMediaConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer data) {
  auto* still = static_cast<Still*>(data);
  GstElement* element = gst_rtsp_media_get_element(media);
  GstElement* mix = gst_bin_get_by_name(GST_BIN(element), "mix");
  if (mix != nullptr) {
    GstPad* pad = gst_element_get_static_pad(mix, "sink_1");
    if (pad != nullptr) still->pads.push_back(pad);  // keeps the reference
    gst_object_unref(mix);
  }
  gst_object_unref(element);
}

gboolean MoveBlock(gpointer data) {
  auto* still = static_cast<Still*>(data);
  const gint64 t = (g_get_monotonic_time() - still->startUs) % kCrossEveryUs - kCrossFromUs;
  int x = still->width;  // out of sight
  if (t >= 0 && t < kCrossUs) {
    x = static_cast<int>(-still->side + (still->width + still->side) * t / kCrossUs);
  }
  for (GstPad* pad : still->pads) g_object_set(pad, "xpos", x, NULL);
  return G_SOURCE_CONTINUE;
}

gboolean Quit(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(nullptr, nullptr);
  const Options o = Parse(argc, argv);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GstRTSPServer* server = gst_rtsp_server_new();
  gst_rtsp_server_set_address(server, "127.0.0.1");
  gst_rtsp_server_set_service(server, std::to_string(o.port).c_str());
  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);

  if (!o.user.empty()) {
    GstRTSPAuth* auth = gst_rtsp_auth_new();
    GstRTSPToken* token =
        gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, "viewer", NULL);
    gchar* basic = gst_rtsp_auth_make_basic(o.user.c_str(), o.password.c_str());
    gst_rtsp_auth_add_basic(auth, basic, token);
    g_free(basic);
    gst_rtsp_token_unref(token);
    gst_rtsp_server_set_auth(server, auth);
    g_object_unref(auth);
  }

  Still still;
  still.width = o.width;
  still.side = std::max(8, o.height / 6);
  still.startUs = g_get_monotonic_time();
  for (int k = 1; k <= o.streams; ++k) {
    GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
    if (k == o.still && o.clip.empty()) {
      g_signal_connect(factory, "media-configure", G_CALLBACK(OnMediaConfigure), &still);
    }
    std::string launch = "( " + VideoBranch(o, k);
    const std::string audio = o.clip.empty() ? AudioBranch(o) : "";
    if (!audio.empty()) launch += " " + audio;
    launch += " )";
    gst_rtsp_media_factory_set_launch(factory, launch.c_str());
    gst_rtsp_media_factory_set_shared(factory, TRUE);
    if (!o.user.empty()) {
      gst_rtsp_media_factory_add_role(factory, "viewer", GST_RTSP_PERM_MEDIA_FACTORY_ACCESS,
                                      G_TYPE_BOOLEAN, TRUE, GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT,
                                      G_TYPE_BOOLEAN, TRUE, NULL);
    }
    gst_rtsp_mount_points_add_factory(mounts, ("/stream" + std::to_string(k)).c_str(), factory);
  }
  g_object_unref(mounts);

  if (gst_rtsp_server_attach(server, nullptr) == 0) {
    fprintf(stderr, "rtsp_testcam: cannot listen on 127.0.0.1:%d\n", o.port);
    return 1;
  }
  if (o.still > 0) g_timeout_add(40, MoveBlock, &still);
  g_unix_signal_add(SIGTERM, Quit, loop);
  g_unix_signal_add(SIGINT, Quit, loop);
  printf("rtsp_testcam ready port=%d streams=%d codec=%s audio=%s\n",
         gst_rtsp_server_get_bound_port(server), o.streams, o.clip.empty() ? o.codec.c_str() : "h264",
         o.clip.empty() ? o.audio.c_str() : "none");
  fflush(stdout);
  g_main_loop_run(loop);
  g_object_unref(server);
  g_main_loop_unref(loop);
  for (GstPad* pad : still.pads) gst_object_unref(pad);
  return 0;
}
