// The camera plugin in the running core against the loopback RTSP test
// camera (tools/rtsp_testcam): what reaches the recorder's store, a camera
// that restarts, cameras that are wrong in different ways beside a good one,
// and Close while cameras connect or stall.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "../tests/e2e/core_harness.h"
#include "frame.h"
#include "mp4_export.h"
#include "search_query.h"
#include "store.h"
#include "testcam_process.h"

namespace dvr::test {
namespace {

using namespace std::chrono_literals;
using namespace dvr::rec;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = 60s;


// The text after `key` up to the end of its line.
std::string After(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  return text.substr(from, text.find('\n', from) - from);
}

using testcam::TestCamera;

// A listening TCP socket on 127.0.0.1 at a free port (set in `port`).
int ListenOnLoopback(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 16);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A TCP server on 127.0.0.1 that accepts and then says nothing.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ListenOnLoopback(port_);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
          const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) held_.push_back(c);
        }
      }
    });
  }
  ~SilentServer() {
    stop_ = true;
    thread_.join();
    for (int c : held_) close(c);
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
  std::thread thread_;
};

// A runtime folder with the core, camera.so and the recorder, memory
// throttling off (sanitizer builds are large), and plugins.conf.
class CameraRun {
 public:
  explicit CameraRun(const std::string& settings) {
    dir.addPlugin("camera");
    dir.addPlugin("recorder");
    dir.writeFile("core.xml",
                  "<?xml?>\n<Nvrx>\n\t<Memory ID=\"-2147483648\" Throttling=\"0\"/>\n</Nvrx>\n");
    dir.writeFile("plugins.conf", "recorder.segment_s=1\nrecorder.reserve_mb=64\nrecorder.batch_ms=50\n" + settings);
  }
  std::string root() const { return dir.path() + "/recordings"; }
  RuntimeDir dir;
};

struct Frame {
  IndexedRecord record;
  MediaFrame media;
  std::string body;  // media's views point here
};

// Every stored frame of `stream` (version 2 only), in the store's order.
std::vector<Frame> Frames(const std::string& root, uint32_t stream) {
  std::vector<Frame> out;
  std::string error;
  auto reader = StoreReader::Open(root, error);
  if (!reader) return out;
  SearchQuery q;
  q.stream = stream;
  q.kinds = kVideo | kAudio;
  std::vector<IndexedRecord> rows;
  reader->Query(q, [&](const IndexedRecord& r) {
    rows.push_back(r);
    return true;
  }, error);
  out.reserve(rows.size());
  for (const IndexedRecord& r : rows) {
    Frame f;
    f.record = r;
    if (!reader->Read(r, f.body)) continue;
    out.push_back(std::move(f));
    Frame& back = out.back();
    if (!ParseMediaFrame(back.body.data(), back.body.size(), back.media)) out.pop_back();
  }
  return out;
}

// Video frames of `stream` from `fromUs` on in the segment files (while the
// core runs, only its own process can open the index).
size_t VideoCount(const std::string& root, uint32_t stream, int64_t fromUs = 0) {
  size_t n = 0;
  for (const IndexedRecord& r : RecordsInFiles(root, stream)) {
    n += r.kind == kVideo && r.captureUs >= fromUs ? 1 : 0;
  }
  return n;
}

// Waits until `stream` has `count` video frames from `fromUs` on.
::testing::AssertionResult WaitForVideo(const std::string& root, uint32_t stream, size_t count,
                                        const CoreProcess& core, int64_t fromUs = 0) {
  const auto end = Clock::now() + kPatience;
  while (VideoCount(root, stream, fromUs) < count) {
    if (Clock::now() > end) {
      return ::testing::AssertionFailure()
             << "stream " << stream << " has fewer than " << count << " video frames\n"
             << core.console();
    }
    std::this_thread::sleep_for(100ms);
  }
  return ::testing::AssertionSuccess();
}

// The camera state the plugin logs when it closes (a JSON list), and how
// long its Close took.
std::string ClosingState(const std::string& console) { return After(console, "camera state: "); }

// The item of `stream` in a state list, as text.
std::string StateOf(const std::string& json, uint32_t stream) {
  const std::string key = "{\"stream\":" + std::to_string(stream) + ",";
  const size_t at = json.find(key);
  if (at == std::string::npos) return "";
  return json.substr(at, json.find('}', at) + 1 - at);
}

TEST(CameraE2E, RecordsH264AndH265WithAudioCodecParametersAndSourceTimes) {
  TestCamera h264({"--streams", "1", "--codec", "h264", "--audio", "aac", "--fps", "25",
                   "--slices", "3", "--user", "viewer", "--password", "Secr3tPw"});
  TestCamera h265(
      {"--streams", "1", "--codec", "h265", "--audio", "pcmu", "--fps", "25", "--slices", "3"});
  ASSERT_TRUE(h264.start()) << h264.output();
  ASSERT_TRUE(h265.start()) << h265.output();
  CameraRun run("camera.1.url=" + h264.url(1, "viewer:Secr3tPw@") +
                "\ncamera.1.name=front\ncamera.2.url=" + h265.url() +
                "\ncamera.2.transport=udp\n");
  run.dir.addPlugin("camera_state_probe");
  const int64_t startUs = wallClockUs();
  CoreProcess core(run.dir);
  ASSERT_TRUE(WaitForVideo(run.root(), 1, 75, core));
  ASSERT_TRUE(WaitForVideo(run.root(), 2, 75, core));
  // The state as a console gets it, while both cameras record.
  ASSERT_TRUE(core.waitForConsole("\"connected\":true,\"codec\":\"h265\"", kPatience))
      << core.console();
  const std::string answers = core.console();
  const std::string live =
      After(answers.substr(answers.rfind("camera state answer: ")), "camera state answer: ");
  EXPECT_NE(StateOf(live, 1).find("\"state\":\"connected\""), std::string::npos) << live;
  EXPECT_NE(StateOf(live, 1).find("\"name\":\"front\""), std::string::npos) << live;
  core.sendStop();
  ASSERT_EQ(core.wait(kPatience), 0) << core.console();
  const int64_t endUs = wallClockUs();
  const std::string console = core.console();
  EXPECT_EQ(console.find("Secr3tPw"), std::string::npos) << console;
  EXPECT_EQ(run.dir.readFile("dvrcore.log").find("Secr3tPw"), std::string::npos);
  const std::string state = ClosingState(console);
  EXPECT_EQ(state.find("Secr3tPw"), std::string::npos) << state;
  EXPECT_NE(state.find("viewer:***@"), std::string::npos) << state;

  const struct {
    uint32_t stream;
    Codec video, audio;
    uint32_t rate;
  } cases[] = {{1, kCodecH264, kCodecAac, 16000}, {2, kCodecH265, kCodecPcmMulaw, 8000}};
  for (const auto& c : cases) {
    SCOPED_TRACE("stream " + std::to_string(c.stream));
    const std::string item = StateOf(state, c.stream);
    EXPECT_NE(item.find(std::string("\"codec\":\"") + CodecName(c.video) + "\""),
              std::string::npos) << item;
    EXPECT_NE(item.find("\"width\":320,\"height\":240"), std::string::npos) << item;
    const std::vector<Frame> frames = Frames(run.root(), c.stream);
    std::map<uint16_t, int64_t> last;
    size_t video = 0, keys = 0, audio = 0;
    bool first = true, firstAudio = true;
    std::vector<int64_t> videoTimes;
    int64_t lastVideoPts = 0;
    size_t slices = 0;
    for (const Frame& f : frames) {
      const MediaHeader& m = f.media.media;
      // Frames read together at the start keep the camera's spacing, so a
      // stream may run after the arrivals by that burst's span.
      EXPECT_GE(f.record.captureUs, startUs);
      EXPECT_LE(f.record.captureUs, endUs + 2'000'000);
      EXPECT_GT(f.record.captureUs, last[f.record.kind]) << "times of one kind go forward";
      last[f.record.kind] = f.record.captureUs;
      if (f.record.kind == kVideo) {
        EXPECT_EQ(m.codec, c.video);
        if (first) {
          // A connection starts on a key frame with its parameter sets.
          EXPECT_TRUE(m.flags & kKeyFrame);
          EXPECT_TRUE(m.flags & kFirstOfConnection);
          ASSERT_GE(f.media.params.size(), 8u);
          EXPECT_EQ(f.media.params.substr(0, 4), std::string_view("\0\0\0\1", 4));
          first = false;
        }
        EXPECT_TRUE(f.media.params.empty() || (m.flags & kKeyFrame));
        EXPECT_EQ(f.media.data.substr(0, 2), std::string_view("\0\0", 2)) << "Annex B";
        // One picture a frame: exactly one slice that begins a picture
        // (first_mb_in_slice 0, or first_slice_segment_in_pic_flag 1).
        size_t firsts = 0;
        const std::string_view d = f.media.data;
        for (size_t i = 0; i + 5 < d.size(); ++i) {
          if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1) continue;
          const auto h = [&](size_t k) { return static_cast<uint8_t>(d[i + 3 + k]); };
          const bool slice = c.video == kCodecH264 ? ((h(0) & 0x1F) == 1 || (h(0) & 0x1F) == 5)
                                                   : ((h(0) >> 1) & 0x3F) <= 31;
          if (!slice) continue;
          ++slices;
          firsts += (h(c.video == kCodecH264 ? 1 : 2) & 0x80) != 0 ? 1 : 0;
        }
        EXPECT_EQ(firsts, 1u) << f.record.sequence;
        // Stored no closer together than the camera's clock says.
        if (!(m.flags & kFirstOfConnection) && !videoTimes.empty() && m.ptsUs > lastVideoPts) {
          EXPECT_GE(f.record.captureUs - videoTimes.back(), m.ptsUs - lastVideoPts)
              << f.record.sequence;
        }
        lastVideoPts = m.ptsUs;
        keys += (m.flags & kKeyFrame) ? 1 : 0;
        if (c.video == kCodecH264) {
          // The flag says whether an IDR picture (NAL type 5) is in the unit.
          bool idr = false;
          const std::string_view d = f.media.data;
          for (size_t i = 0; i + 3 < d.size(); ++i) {
            if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && (d[i + 3] & 0x1F) == 5) idr = true;
          }
          EXPECT_EQ(idr, (m.flags & kKeyFrame) != 0) << f.record.sequence;
        }
        ++video;
        videoTimes.push_back(f.record.captureUs);
      } else {
        EXPECT_EQ(m.codec, c.audio);
        EXPECT_EQ(m.rate, c.rate);
        EXPECT_EQ(m.channels, 1);
        if (firstAudio && c.audio == kCodecAac) {
          EXPECT_EQ(f.media.params.size(), 2u) << "the AudioSpecificConfig";
        }
        firstAudio = false;
        ++audio;
      }
    }
    EXPECT_GE(video, 75u);
    EXPECT_GT(audio, 20u);
    EXPECT_EQ(slices, 3 * video) << "the test camera sends pictures of three slices";
    // At least one key frame a second at 25 frames/s, and far fewer than
    // frames.
    EXPECT_GE(keys, video / 25 - 1);
    EXPECT_LT(keys, video / 4);
    // Frame times follow the source's 40 ms period (the median gap).
    std::vector<int64_t> gaps;
    for (size_t i = 1; i < videoTimes.size(); ++i) gaps.push_back(videoTimes[i] - videoTimes[i - 1]);
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    EXPECT_NEAR(gaps[gaps.size() / 2], 40'000, 2'000);
    // And the source's clock runs with the wall clock: the span of the
    // stored frames is within a second of the time it took to store them.
    EXPECT_LE(videoTimes.back() - videoTimes.front(), endUs - startUs);
  }
}

TEST(CameraE2E, RecordingGoesOnAfterTheCameraRestarts) {
  TestCamera cam({"--streams", "1", "--codec", "h264", "--audio", "pcma", "--fps", "25"});
  ASSERT_TRUE(cam.start()) << cam.output();
  CameraRun run("camera.1.url=" + cam.url() + "\ncamera.1.stall_timeout_ms=2000\n");
  CoreProcess core(run.dir);
  ASSERT_TRUE(WaitForVideo(run.root(), 1, 25, core));
  cam.stop();
  const auto down = Clock::now();
  std::this_thread::sleep_for(3s);  // the outage
  ASSERT_TRUE(cam.start()) << cam.output();
  const auto outage = Clock::now() - down;
  const int64_t backUs = wallClockUs();
  ASSERT_TRUE(WaitForVideo(run.root(), 1, 25, core, backUs));
  core.sendStop();
  ASSERT_EQ(core.wait(kPatience), 0) << core.console();

  std::vector<int64_t> times;
  int connections = 0;
  for (const Frame& f : Frames(run.root(), 1)) {
    if (f.record.kind != kVideo) continue;
    times.push_back(f.record.captureUs);
    connections += (f.media.media.flags & kFirstOfConnection) ? 1 : 0;
  }
  EXPECT_EQ(connections, 2);
  int64_t gap = 0;
  for (size_t i = 1; i < times.size(); ++i) gap = std::max(gap, times[i] - times[i - 1]);
  const int64_t allowed =
      std::chrono::duration_cast<std::chrono::microseconds>(outage).count() + 2'000'000;
  EXPECT_LE(gap, allowed) << core.console();
  // Connected again: no error shown, the outage's kept apart with its time.
  const std::string item = StateOf(ClosingState(core.console()), 1);
  EXPECT_NE(item.find("\"reconnects\":1"), std::string::npos) << item;
  EXPECT_NE(item.find("\"error\":\"\""), std::string::npos) << item;
  EXPECT_EQ(item.find("\"last_error\":\"\""), std::string::npos) << item;
  EXPECT_EQ(item.find("\"last_error_us\":0"), std::string::npos) << item;
}

// A camera's live sub-stream (a second test camera at a quarter of the
// size) is pulled on its own connection and never recorded: every stored
// frame is the main stream's, one sequence, one connection, also across an
// outage of the sub-stream's camera, which the state shows in its `sub`.
TEST(CameraE2E, ALiveSubStreamIsNeverRecordedAndItsOutageLeavesTheMainStreamAlone) {
  TestCamera big({"--streams", "1", "--codec", "h264", "--audio", "aac", "--fps", "25"});
  TestCamera small({"--streams", "1", "--codec", "h264", "--audio", "aac", "--fps", "25",
                    "--width", "160", "--height", "120", "--kbps", "100"});
  ASSERT_TRUE(big.start()) << big.output();
  ASSERT_TRUE(small.start()) << small.output();
  CameraRun run("camera.1.url=" + big.url() + "\ncamera.1.live_url=" + small.url() +
                "\ncamera.backoff_min_ms=300\n");
  CoreProcess core(run.dir);
  ASSERT_TRUE(core.waitForConsole("camera 1 live sub-stream: connected to", kPatience))
      << core.console();
  ASSERT_TRUE(WaitForVideo(run.root(), 1, 50, core));
  small.stop();
  // Only the sub-stream fails: its warning says when it tries again.
  ASSERT_TRUE(core.waitForConsole("; retry in", kPatience)) << core.console();
  ASSERT_TRUE(WaitForVideo(run.root(), 1, 50, core, wallClockUs()));
  core.sendStop();
  ASSERT_EQ(core.wait(kPatience), 0) << core.console();

  int connections = 0;
  uint32_t next[2] = {0, 0};  // video, audio
  size_t frames = 0;
  for (const Frame& f : Frames(run.root(), 1)) {
    EXPECT_EQ(f.media.media.flags & kSubStream, 0) << "a sub-stream frame was stored";
    connections += (f.record.kind == kVideo && (f.media.media.flags & kFirstOfConnection)) ? 1 : 0;
    uint32_t& n = next[f.record.kind == kVideo ? 0 : 1];
    EXPECT_EQ(f.media.frame.sequence, n) << "two streams' sequences in one";
    n = f.media.frame.sequence + 1;
    ++frames;
  }
  EXPECT_GE(frames, 100u);
  EXPECT_EQ(connections, 1);
  const std::string state = ClosingState(core.console());
  const std::string item = StateOf(state, 1);
  EXPECT_NE(item.find("\"width\":320,\"height\":240"), std::string::npos) << item;
  EXPECT_NE(item.find("\"reconnects\":0"), std::string::npos) << item;
  const size_t sub = item.find("\"sub\":{");
  ASSERT_NE(sub, std::string::npos) << item;
  const std::string subItem = item.substr(sub);
  EXPECT_NE(subItem.find("\"width\":160,\"height\":120"), std::string::npos) << subItem;
  EXPECT_EQ(subItem.find("\"last_error\":\"\""), std::string::npos) << subItem;
}

// The first video frame of `stream` captured at or after `fromUs`.
int64_t FirstVideoFrom(const std::string& root, uint32_t stream, int64_t fromUs) {
  for (const Frame& f : Frames(root, stream)) {
    if (f.record.kind == kVideo && f.record.captureUs >= fromUs) return f.record.captureUs;
  }
  return 0;
}

// A camera away long enough for the wait between retries to grow to 6.4 s
// (a short minimum makes the ladder quick) records again within 3 s of its
// return: killed and started again, or stopped (its server hangs, the port
// still takes connections) and continued.
TEST(CameraE2E, ACameraThatReturnsRecordsAgainWithinSecondsWhateverTheBackoff) {
  for (const bool hung : {false, true}) {
    SCOPED_TRACE(hung ? "stopped and continued" : "killed and started again");
    TestCamera cam({"--streams", "1", "--codec", "h264", "--audio", "none", "--fps", "25"});
    ASSERT_TRUE(cam.start()) << cam.output();
    CameraRun run("camera.1.url=" + cam.url() +
                  "\ncamera.1.stall_timeout_ms=1000\ncamera.1.connect_timeout_ms=500\n"
                  "camera.backoff_min_ms=100\ncamera.backoff_max_ms=6400\n");
    CoreProcess core(run.dir);
    ASSERT_TRUE(WaitForVideo(run.root(), 1, 10, core));
    if (hung) {
      cam.signal(SIGSTOP);
    } else {
      cam.stop();
    }
    ASSERT_TRUE(core.waitForConsole("retry in 6400 ms", kPatience)) << core.console();
    if (hung) {
      cam.signal(SIGCONT);
    } else {
      ASSERT_TRUE(cam.start()) << cam.output();
    }
    const int64_t backUs = wallClockUs();
    ASSERT_TRUE(WaitForVideo(run.root(), 1, 1, core, backUs));
    const int64_t firstUs = FirstVideoFrom(run.root(), 1, backUs);
    EXPECT_LE(firstUs - backUs, 3'000'000) << core.console();
    core.sendStop();
    ASSERT_EQ(core.wait(kPatience), 0) << core.console();
  }
}

// A camera that answers DESCRIBE with a body of 1.9 GB and sends filler (at
// most kFiller bytes, then holds the connection): everything else is a
// plain RTSP OPTIONS answer. Until hostile() it closes every connection.
class HostileCamera {
 public:
  static constexpr size_t kFiller = 256u << 20;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers shadow the whole of an allocation when it is made,
  // slowly: a tenth is as far over the budget.
  static constexpr const char* kAnnounced = "190000000";
#else
  static constexpr const char* kAnnounced = "1900000000";
#endif

  HostileCamera() {
    fd_ = ListenOnLoopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~HostileCamera() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  void hostile() { hostile_ = true; }
  int describes() const { return describes_; }

 private:
  // One connection at a time, as the camera plugin makes them.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (hostile_) talk(c);
      close(c);
    }
  }
  void talk(int c) {
    std::string in;
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[2048];
      const ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
      const size_t end = in.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      const std::string request = in.substr(0, end);
      in.erase(0, end + 4);
      const std::string cseq = After(request, "CSeq: ").substr(0, 8);
      const std::string seq = cseq.substr(0, cseq.find('\r'));
      if (request.rfind("DESCRIBE", 0) != 0) {
        const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: " + seq +
                                  "\r\nPublic: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n\r\n";
        send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        continue;
      }
      ++describes_;
      const std::string head = "RTSP/1.0 200 OK\r\nCSeq: " + seq +
                               "\r\nContent-Type: application/sdp\r\nContent-Length: " +
                               kAnnounced + "\r\n\r\n";
      send(c, head.data(), head.size(), MSG_NOSIGNAL);
      const std::string filler(64 << 10, 'v');
      size_t sent = 0;
      while (!stop_ && sent < kFiller) {
        pollfd w{c, POLLOUT, 0};
        if (poll(&w, 1, 50) <= 0) continue;
        const ssize_t k = send(c, filler.data(), filler.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k < 0 && errno != EAGAIN) return;  // the camera hung up
        sent += k > 0 ? static_cast<size_t>(k) : 0;
      }
      // Held until the camera gives up.
      while (!stop_) {
        pollfd r{c, POLLIN, 0};
        if (poll(&r, 1, 50) > 0 && recv(c, buf, sizeof buf, 0) <= 0) return;
      }
    }
  }

  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false}, hostile_{false};
  std::atomic<int> describes_{0};
  std::thread thread_;
};

// A value in kB from /proc/<pid>/status ("VmHWM:", "VmRSS:").
int64_t StatusKb(pid_t pid, const std::string& key) {
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  const std::string value = After(text, key);
  return value.empty() ? -1 : std::atoll(value.c_str());
}

// A camera announcing a huge body costs the core a few MiB at most, and a
// good camera beside it loses no frame (memory throttling on, as in use,
// where the sanitizers' own memory leaves room for it).
TEST(CameraE2E, AHostileCameraCostsAFewMiBAndTheOthersNoFrame) {
  TestCamera good({"--streams", "1", "--codec", "h264", "--audio", "none", "--fps", "25"});
  ASSERT_TRUE(good.start()) << good.output();
  HostileCamera hostile;
  CameraRun run("camera.1.url=" + good.url() + "\ncamera.2.url=rtsp://127.0.0.1:" +
                std::to_string(hostile.port()) + "/x\n");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  run.dir.writeFile(
      "core.xml", "<?xml?>\n<Nvrx>\n\t<Memory ID=\"-2147483648\" Throttling=\"1\"/>\n</Nvrx>\n");
#endif
  run.dir.addPlugin("camera_state_probe");
  CoreProcess core(run.dir);
  ASSERT_TRUE(WaitForVideo(run.root(), 1, 25, core));
  const int64_t beforeKb = StatusKb(core.pid(), "VmHWM:");
  ASSERT_GT(beforeKb, 0);
  const int64_t fromUs = wallClockUs();
  hostile.hostile();
  // Three connections cut off for what they announced.
  const auto end = Clock::now() + kPatience;
  while (hostile.describes() < 3 && Clock::now() < end) std::this_thread::sleep_for(50ms);
  ASSERT_GE(hostile.describes(), 3) << core.console();
  [[maybe_unused]] const int64_t afterKb = StatusKb(core.pid(), "VmHWM:");
  const int64_t toUs = wallClockUs();
  // The state as it is while the cameras run (Close drops the frame in
  // flight).
  const size_t answers = core.console().size();
  ASSERT_TRUE(core.waitForConsole("camera state answer: ", kPatience));
  while (core.console().find("camera state answer: ", answers) == std::string::npos) {
    ASSERT_LT(Clock::now(), end) << "no state answer";
    std::this_thread::sleep_for(50ms);
  }
  const std::string live = After(core.console().substr(answers), "camera state answer: ");
  core.sendStop();
  ASSERT_EQ(core.wait(kPatience), 0) << core.console();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (The sanitizers write their own shadow of a large allocation when it
  // is made, before the camera's thread sees a byte of it.)
  EXPECT_LE(afterKb - beforeKb, 32 * 1024) << "peak RSS " << beforeKb << " kB, then " << afterKb;
#endif
  EXPECT_NE(core.console().find("camera 2: the camera sent more than 4 MiB at once"),
            std::string::npos) << core.console();

  // The good camera's frames over the whole time: none dropped, no gap.
  EXPECT_NE(StateOf(live, 1).find("\"dropped\":0,"), std::string::npos) << live;
  std::vector<int64_t> times;
  for (const Frame& f : Frames(run.root(), 1)) {
    if (f.record.kind == kVideo && f.record.captureUs >= fromUs) times.push_back(f.record.captureUs);
  }
  ASSERT_FALSE(times.empty());
  int64_t gap = times.front() - fromUs;
  for (size_t i = 1; i < times.size(); ++i) gap = std::max(gap, times[i] - times[i - 1]);
  EXPECT_LE(gap, 500'000) << "frames from " << fromUs << " to " << toUs;
}

TEST(CameraE2E, FramesReadLateKeepTheCamerasTimesWithoutAStepOrAGap) {
  // The core held up 2.5 s while the camera goes on sending over TCP, as a
  // loaded machine does: the frames are then read together, late.
  TestCamera cam({"--streams", "1", "--codec", "h264", "--audio", "aac", "--fps", "25"});
  ASSERT_TRUE(cam.start()) << cam.output();
  CameraRun run("camera.1.url=" + cam.url() + "\n");
  CoreProcess core(run.dir);
  ASSERT_TRUE(WaitForVideo(run.root(), 1, 25, core));
  core.signal(SIGSTOP);
  std::this_thread::sleep_for(2500ms);  // the hold-up
  core.signal(SIGCONT);
  const int64_t backUs = wallClockUs();
  ASSERT_TRUE(WaitForVideo(run.root(), 1, 25, core, backUs));
  core.sendStop();
  ASSERT_EQ(core.wait(kPatience), 0) << core.console();
  EXPECT_EQ(core.console().find("wall clock stepped"), std::string::npos) << core.console();
  EXPECT_NE(StateOf(ClosingState(core.console()), 1).find("\"reconnects\":0"), std::string::npos)
      << ClosingState(core.console());
  int64_t lastUs = 0, lastPts = 0, gap = 0;
  for (const Frame& f : Frames(run.root(), 1)) {
    if (f.record.kind != kVideo) continue;
    if (lastUs != 0) {
      gap = std::max(gap, f.record.captureUs - lastUs);
      EXPECT_GE(f.record.captureUs - lastUs, f.media.media.ptsUs - lastPts) << f.record.sequence;
    }
    lastUs = f.record.captureUs;
    lastPts = f.media.media.ptsUs;
  }
  EXPECT_LT(gap, 500'000) << "a gap the camera did not make";
}

TEST(CameraE2E, BadCamerasSayWhatIsWrongWhileAGoodOneRecords) {
  TestCamera good({"--streams", "1", "--codec", "h264", "--audio", "none"});
  TestCamera locked({"--streams", "1", "--codec", "h264", "--audio", "none", "--user", "viewer",
                     "--password", "right"});
  TestCamera jpeg({"--streams", "1", "--codec", "jpeg", "--audio", "none"});
  ASSERT_TRUE(good.start()) << good.output();
  ASSERT_TRUE(locked.start()) << locked.output();
  ASSERT_TRUE(jpeg.start()) << jpeg.output();
  SilentServer silent;
  // A port nothing listens on: a silent server's, closed again.
  int closedPort = 0;
  {
    SilentServer gone;
    closedPort = gone.port();
  }
  // Camera 1 is named by host name (resolved by the plugin, then reached
  // by its address); camera 8's name does not exist.
  std::string byName = good.url();
  byName.replace(byName.find("127.0.0.1"), 9, "localhost");
  CameraRun run("camera.1.url=" + byName +                                     //
                "\ncamera.2.url=" + good.url(7) +                              // no such path
                "\ncamera.3.url=" + locked.url(1, "viewer:Wr\"ong@Pw@") +       //
                "\ncamera.4.url=" + jpeg.url() +                               //
                "\ncamera.5.url=rtsp://127.0.0.1:" + std::to_string(silent.port()) + "/x" +
                "\ncamera.5.connect_timeout_ms=1000" +                         //
                "\ncamera.6.url=rtsp://127.0.0.1:" + std::to_string(closedPort) + "/x" +
                "\ncamera.7.url=http://127.0.0.1/\n"                           // line 11
                "camera.backoff_min_ms=300\n"
                "camera.8.url=rtsp://no-such-camera.invalid/x\n"
                "camera.8.connect_timeout_ms=1000\n");
  CoreProcess core(run.dir);
  for (const char* text : {"camera 4: unsupported codec", "camera 5: no answer within 1000 ms"}) {
    ASSERT_TRUE(core.waitForConsole(text, kPatience)) << core.console();
  }
  ASSERT_TRUE(WaitForVideo(run.root(), 1, 50, core));
  core.sendStop();
  ASSERT_EQ(core.wait(kPatience), 0) << core.console();
  const std::string console = core.console();
  const std::string state = ClosingState(console);
  for (const char* secret : {"Wr\"ong", "Wr\\\"ong", "ong@Pw"}) {
    EXPECT_EQ(console.find(secret), std::string::npos) << console;
    EXPECT_EQ(run.dir.readFile("dvrcore.log").find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(StateOf(state, 3).find("\"url\":\"rtsp://viewer:***@127.0.0.1:"), std::string::npos)
      << StateOf(state, 3);
  EXPECT_NE(console.find("plugins.conf line 11: camera.7.url=http://127.0.0.1/ is not an rtsp"),
            std::string::npos)
      << console;
  const struct {
    uint32_t stream;
    const char* says;
  } cases[] = {{2, "404 Not Found"},          {3, "401 Unauthorized"},
               {4, "unsupported codec (video mjpeg)"}, {5, "no answer within 1000 ms"},
               {6, "Connection refused"},
               // Not resolved, or not in time where no DNS server answers.
               {8, "no-such-camera.invalid"}};
  // A camera whose URL was refused when the settings were read is listed.
  const std::string seven = StateOf(state, 7);
  EXPECT_NE(seven.find("\"state\":\"not started\",\"connected\":false"), std::string::npos)
      << state;
  EXPECT_NE(seven.find("line 11: camera.7.url=http://127.0.0.1/ is not an rtsp:// URL"),
            std::string::npos) << seven;
  for (const auto& c : cases) {
    const std::string item = StateOf(state, c.stream);
    EXPECT_NE(item.find(c.says), std::string::npos) << item;
    EXPECT_NE(item.find("\"connected\":false"), std::string::npos) << item;
    EXPECT_NE(console.find("camera " + std::to_string(c.stream) + ": "), std::string::npos);
  }
  EXPECT_NE(console.find("camera 1: connected to rtsp://localhost:"), std::string::npos)
      << console;
  const std::string one = StateOf(state, 1);
  EXPECT_NE(one.find("\"reconnects\":0"), std::string::npos) << one;
  EXPECT_NE(one.find("\"error\":\"\""), std::string::npos) << one;
}

// A recorder killed while a camera records, then started again: what the
// index holds is on disk, and the recording exports as an MP4 that plays.
TEST(CameraE2E, ARecordingOfAKilledRecorderStillExportsAsMp4) {
  TestCamera cam({"--streams", "1", "--codec", "h264", "--audio", "aac", "--fps", "25"});
  ASSERT_TRUE(cam.start()) << cam.output();
  CameraRun run("camera.1.url=" + cam.url() + "\n");
  const int64_t startUs = wallClockUs();
  {
    CoreProcess core(run.dir);
    ASSERT_TRUE(WaitForVideo(run.root(), 1, 50, core));
    core.signal(SIGKILL);
    EXPECT_EQ(core.wait(patience()), 128 + SIGKILL);
  }
  const int64_t restartUs = wallClockUs();
  {
    CoreProcess core(run.dir);  // recovers the store, then records on
    ASSERT_TRUE(WaitForVideo(run.root(), 1, 25, core, restartUs));
    core.sendStop();
    ASSERT_EQ(core.wait(patience()), 0) << core.console();
  }
  EXPECT_EQ(CheckAgreement(run.root()), std::vector<std::string>{});

  std::string error;
  auto reader = StoreReader::Open(run.root(), error);
  ASSERT_TRUE(reader) << error;
  ExportRequest request;
  request.stream = 1;
  request.fromUs = startUs;
  request.toUs = wallClockUs();
  const std::string out = run.dir.path() + "/all.mp4";
  ExportInfo info;
  ASSERT_EQ(ExportMp4(*reader, request, out, info, error), ExportStatus::kOk) << error;
  EXPECT_EQ(info.videoCodec, "h264");
  EXPECT_EQ(info.audioCodec, "aac");
  EXPECT_GE(info.videoFrames, 75u);  // both runs, across the restart
#ifdef DVR_FFMPEG
  // Decoded as ffmpeg's check does by default, in the guessed frame rate's
  // time base: frames stamped closer together than the camera's clock says
  // (frames that came together at a connection's start) would share a time
  // there and fail it.
  const std::string check = std::string(DVR_FFMPEG) + " -v error -i " + out + " -f null - 2>&1";
  FILE* p = popen(check.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string errors;
  char buf[256];
  while (fgets(buf, sizeof buf, p) != nullptr) errors += buf;
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(errors, "");
#endif
}

// Per track of an MP4 file: its packets and the time from its first
// packet's start to its last one's end, in seconds.
struct TrackSpan {
  uint64_t packets = 0;
  double seconds = 0;
};
std::map<std::string, TrackSpan> TrackSpans(const std::string& file) {
  std::map<std::string, TrackSpan> spans;
  AVFormatContext* in = nullptr;
  if (avformat_open_input(&in, file.c_str(), nullptr, nullptr) < 0) return spans;
  std::map<int, std::pair<int64_t, int64_t>> range;  // per stream: first pts, last end
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(in, pkt) >= 0) {
    auto [it, added] = range.try_emplace(pkt->stream_index, pkt->pts, pkt->pts + pkt->duration);
    it->second.second = std::max(it->second.second, pkt->pts + pkt->duration);
    const AVStream* st = in->streams[pkt->stream_index];
    const char* kind = st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO ? "video" : "audio";
    ++spans[kind].packets;
    spans[kind].seconds = static_cast<double>(it->second.second - it->second.first) *
                          av_q2d(st->time_base);
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&in);
  return spans;
}

// A camera that goes away and comes back with the same codec parameters,
// and a core stopped and started again, inside the range: one recording
// with gaps in it. The export goes on after each gap with every stored
// frame, and audio and video stay in step.
TEST(CameraE2E, AnExportGoesOnAcrossAReconnectAndARestartOfTheCore) {
  TestCamera cam({"--streams", "1", "--codec", "h264", "--audio", "aac", "--fps", "25"});
  ASSERT_TRUE(cam.start()) << cam.output();
  CameraRun run("camera.1.url=" + cam.url() + "\ncamera.1.stall_timeout_ms=2000\n");
  const int64_t fromUs = wallClockUs();
  {
    CoreProcess core(run.dir);
    ASSERT_TRUE(WaitForVideo(run.root(), 1, 25, core));
    cam.stop();
    std::this_thread::sleep_for(3s);  // the outage
    ASSERT_TRUE(cam.start()) << cam.output();
    const int64_t backUs = wallClockUs();
    ASSERT_TRUE(WaitForVideo(run.root(), 1, 25, core, backUs));
    core.sendStop();
    ASSERT_EQ(core.wait(kPatience), 0) << core.console();
  }
  const int64_t restartUs = wallClockUs();
  {
    CoreProcess core(run.dir);
    ASSERT_TRUE(WaitForVideo(run.root(), 1, 25, core, restartUs));
    core.sendStop();
    ASSERT_EQ(core.wait(kPatience), 0) << core.console();
  }
  const int64_t toUs = wallClockUs();
  int connections = 0;
  size_t stored = 0;
  for (const Frame& f : Frames(run.root(), 1)) {
    if (f.record.kind != kVideo) continue;
    connections += (f.media.media.flags & kFirstOfConnection) ? 1 : 0;
    stored += f.record.captureUs >= fromUs ? 1 : 0;
  }
  ASSERT_EQ(connections, 3);

  std::string error;
  auto reader = StoreReader::Open(run.root(), error);
  ASSERT_TRUE(reader) << error;
  ExportRequest request;
  request.stream = 1;
  request.fromUs = fromUs;
  request.toUs = toUs;
  const std::string out = run.dir.path() + "/across.mp4";
  ExportInfo info;
  ASSERT_EQ(ExportMp4(*reader, request, out, info, error), ExportStatus::kOk) << error;
  EXPECT_EQ(info.changedAtUs, 0);
  EXPECT_EQ(info.audioCodec, "aac") << info.omittedAudio << ": " << info.omittedAudioReason;
  EXPECT_GE(info.gaps, 1);
  EXPECT_EQ(info.videoFrames, stored);  // the range holds no frame before the first connection's
  const auto spans = TrackSpans(out);
  ASSERT_EQ(spans.count("video"), 1u);
  ASSERT_EQ(spans.count("audio"), 1u);
  EXPECT_EQ(spans.at("video").packets, stored);
  // The gaps are held pictures: the video lasts from its first frame to the
  // end of the range's last, and the audio as long.
  EXPECT_NEAR(spans.at("video").seconds, static_cast<double>(info.endUs - info.startUs) / 1e6, 0.2);
  EXPECT_NEAR(spans.at("audio").seconds, spans.at("video").seconds, 1.0);
#ifdef DVR_FFMPEG
  const std::string check =
      std::string(DVR_FFMPEG) + " -v error -i " + out + " -enc_time_base -1 -f null - 2>&1";
  FILE* p = popen(check.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string errors;
  char buf[256];
  while (fgets(buf, sizeof buf, p) != nullptr) errors += buf;
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(errors, "");
#endif
}

TEST(CameraE2E, CloseReturnsWithinASecondWhileCamerasConnectOrStall) {
  TestCamera cam({"--streams", "1", "--codec", "h264", "--audio", "none"});
  ASSERT_TRUE(cam.start()) << cam.output();
  SilentServer silent;
  CameraRun run("camera.1.url=" + cam.url() + "\ncamera.1.stall_timeout_ms=60000\n" +
                "camera.2.url=rtsp://127.0.0.1:" + std::to_string(silent.port()) + "/x\n" +
                "camera.2.connect_timeout_ms=60000\n");
  CoreProcess core(run.dir);
  ASSERT_TRUE(WaitForVideo(run.root(), 1, 10, core));
  cam.signal(SIGSTOP);  // the server stops answering mid-stream
  const int64_t stalledUs = wallClockUs();
  // Until the camera has seen nothing for a while (no fixed time stands in
  // for a state here: the recorder's index shows when frames stopped).
  std::this_thread::sleep_for(1500ms);
  EXPECT_LE(VideoCount(run.root(), 1, stalledUs + 500'000), 0u);
  core.sendStop();
  ASSERT_EQ(core.wait(kPatience), 0) << core.console();
  const std::string stopped = After(core.console(), "cameras stopped in ");
  ASSERT_FALSE(stopped.empty()) << core.console();
  EXPECT_LE(std::atoi(stopped.c_str()), 1000) << stopped;
  const std::string state = ClosingState(core.console());
  EXPECT_NE(StateOf(state, 2).find("\"state\":\"stopped\""), std::string::npos) << state;
}

}  // namespace
}  // namespace dvr::test
