// The latest picture of a camera's stream from a real store: real H.264 and
// H.265 key frames (the recorder's fixtures) decoded once per key frame,
// codec parameters found before a key frame that carries none, and stored
// frames that cannot make a picture answered with errors.

#include "latest_pictures.h"

#include <turbojpeg.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recordings_fixture.h"
#include "test_temp_folder.h"

namespace admin::test {
namespace {

namespace rec = dvr::rec;

constexpr int64_t kT0 = 1'700'000'000'000'000;
constexpr int64_t kFrameUs = 100'000;

std::vector<AccessUnit> clip(const std::string& name, uint16_t codec) {
  return readAnnexB(std::string(DVR_VIDEO_TESTDATA) + "/" + name, codec);
}

uint32_t lastKey(const std::vector<AccessUnit>& units) {
  uint32_t key = 0;
  for (uint32_t i = 0; i < units.size(); ++i) {
    if (units[i].key) key = i;
  }
  return key;
}

// The grey samples of a JPEG; empty when it is none.
std::vector<unsigned char> greyOf(const std::string& jpeg, int width, int height) {
  std::vector<unsigned char> grey(static_cast<size_t>(width) * height);
  tjhandle tj = tjInitDecompress();
  if (tjDecompress2(tj, reinterpret_cast<const unsigned char*>(jpeg.data()),
                    static_cast<unsigned long>(jpeg.size()), grey.data(), width, width, height,
                    TJPF_GRAY, 0) != 0) {
    grey.clear();
  }
  tjDestroy(tj);
  return grey;
}

// The size of a JPEG; 0x0 when it is none.
std::pair<int, int> jpegSize(const std::string& jpeg) {
  tjhandle tj = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  if (tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpeg.data()),
                          static_cast<unsigned long>(jpeg.size()), &width, &height, &subsampling,
                          &colourspace) != 0) {
    width = height = 0;
  }
  tjDestroy(tj);
  return {width, height};
}

TEST(LatestPictures, ShowTheNewestKeyFrameOfEachCodecDecodedOncePerKeyFrame) {
  struct Case {
    const char* file;
    uint16_t codec;
    int width, height;
  } cases[] = {
      {"h264_320x240.h264", rec::kCodecH264, 320, 240},  // parameters on frame 0, key frames 0, 15, 30
      {"h264_160x120.h264", rec::kCodecH264, 160, 120},
      {"h265_320x240.h265", rec::kCodecH265, 320, 240},
      {"h265_320x240_10bit.h265", rec::kCodecH265, 320, 240},  // the same first picture
  };
  std::vector<std::string> shown;
  TempFolder dir;
  LatestPictures pictures(dir.path(), nullptr);
  uint32_t stream = 0;
  uint64_t decoded = 0;
  for (const Case& c : cases) {
    ++stream;
    const std::vector<AccessUnit> units = clip(c.file, c.codec);
    ASSERT_GE(units.size(), 1u) << c.file;
    // As a camera sends them: parameters with the first frame only.
    writeRecording(dir.path(), stream, kT0, kFrameUs, units, 0, c.codec, true);
    const int64_t newestUs = kT0 + static_cast<int64_t>(units.size() - 1) * kFrameUs;
    for (int ask = 0; ask < 2; ++ask) {
      const LatestPictures::Answer a = pictures.picture(stream, newestUs);
      ASSERT_EQ(a.status, 200) << c.file << ": " << a.message;
      EXPECT_EQ(jpegSize(*a.jpeg), std::make_pair(c.width, c.height)) << c.file;
      EXPECT_EQ(a.sequence, lastKey(units)) << c.file;
      EXPECT_EQ(a.captureUs, kT0 + lastKey(units) * kFrameUs) << c.file;
      // The second answer comes from memory.
      EXPECT_EQ(pictures.decoded(), decoded + 1) << c.file << " ask " << ask;
      if (ask == 0) shown.push_back(*a.jpeg);
    }
    ++decoded;
  }
  // 10 bits a sample make the same picture as 8 (encoded alike): on average
  // within a few grey levels.
  const std::vector<unsigned char> eight = greyOf(shown[2], 320, 240), ten = greyOf(shown[3], 320, 240);
  ASSERT_EQ(eight.size(), ten.size());
  ASSERT_FALSE(eight.empty());
  double difference = 0;
  for (size_t i = 0; i < eight.size(); ++i) difference += std::abs(eight[i] - ten[i]);
  EXPECT_LT(difference / static_cast<double>(eight.size()), 4.0);

  // A newer connection of stream 1: its newest key frame (75) carries no
  // parameters; they come from its first frame (45), read since the key
  // frame shown before.
  const std::vector<AccessUnit> units = clip("h264_320x240.h264", rec::kCodecH264);
  const int64_t t1 = kT0 + 10'000'000;
  writeRecording(dir.path(), 1, t1, kFrameUs, units, 45, rec::kCodecH264, true);
  LatestPictures::Answer a = pictures.picture(1, t1 + 44 * kFrameUs);
  ASSERT_EQ(a.status, 200) << a.message;
  EXPECT_EQ(a.sequence, 75u);
  EXPECT_EQ(jpegSize(*a.jpeg), std::make_pair(320, 240));
  EXPECT_EQ(pictures.decoded(), ++decoded);
  // An earlier time: the key frame then, its parameters read anew.
  a = pictures.picture(1, kT0 + 20 * kFrameUs);
  ASSERT_EQ(a.status, 200) << a.message;
  EXPECT_EQ(a.sequence, 15u);
  EXPECT_EQ(pictures.decoded(), ++decoded);
}

TEST(LatestPictures, StoredFramesThatMakeNoPictureAreClearErrors) {
  TempFolder dir;
  const std::vector<AccessUnit> units = clip("h264_320x240.h264", rec::kCodecH264);
  ASSERT_EQ(units.size(), 45u);
  // Stream 1: key frame 30 damaged (its slice data garbled), well-formed
  // and checksummed as a camera could send it.
  std::vector<AccessUnit> damaged = units;
  std::string& data = damaged[30].data;
  ASSERT_GT(data.size(), 64u);
  uint32_t x = 12345;
  for (size_t i = 16; i < data.size(); ++i) {
    x = x * 1103515245 + 12345;
    data[i] = static_cast<char>(x >> 24);
  }
  writeRecording(dir.path(), 1, kT0, kFrameUs, damaged);
  // Stream 2: frames between key frames only.
  writeRecording(dir.path(), 2, kT0, kFrameUs, {units.begin() + 1, units.begin() + 15});
  // Stream 3: no parameter sets stored at all.
  std::vector<AccessUnit> bare = units;
  for (AccessUnit& u : bare) u.params.clear();
  writeRecording(dir.path(), 3, kT0, kFrameUs, bare);

  LatestPictures pictures(dir.path(), nullptr);
  const int64_t newestUs = kT0 + 44 * kFrameUs;
  struct Case {
    uint32_t stream;
    int status;
    const char* message;  // part of it
  } cases[] = {
      {1, 500, "the key frame of stream 1 captured 2023-11-14 22:13:23.000 UTC (sequence 30) "
               "cannot be shown: the h264 key frame"},
      {2, 404, "no key frame of stream 2 is stored"},
      {3, 500, "no h264 codec parameters are stored for the key frame of stream 3"},
      {4, 404, "no key frame of stream 4 is stored"},
  };
  for (const Case& c : cases) {
    const uint64_t before = pictures.decoded();
    for (int ask = 0; ask < 2; ++ask) {
      const LatestPictures::Answer a = pictures.picture(c.stream, newestUs);
      EXPECT_EQ(a.status, c.status) << c.stream << ": " << a.message;
      EXPECT_NE(a.message.find(c.message), std::string::npos) << a.message;
      EXPECT_EQ(a.jpeg, nullptr);
    }
    // A failed key frame is not decoded again.
    EXPECT_LE(pictures.decoded(), before + 1) << c.stream;
  }
  // The key frame before the damaged one still makes a picture.
  const LatestPictures::Answer a = pictures.picture(1, kT0 + 29 * kFrameUs);
  ASSERT_EQ(a.status, 200) << a.message;
  EXPECT_EQ(a.sequence, 15u);
}

}  // namespace
}  // namespace admin::test
