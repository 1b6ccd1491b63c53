// An export on a recorder that keeps its disk full: the console's export
// folder shares the store's file system, and the space the store leaves
// free (its reserve) is what an export is written into. A real small file
// system (tmpfs, needs root), the real store recording until retention has
// gone round, and the console's export path (cache and MP4 export).

#include <ftw.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "export_cache.h"
#include "frame.h"
#include "mp4_export.h"
#include "recordings_fixture.h"
#include "store.h"

namespace admin {
namespace {

constexpr int64_t kT0 = 1'765'800'000'000'000;
constexpr int64_t kFrameUs = 40'000;

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

TEST(ExportOnAFullRecorder, AnExportIsWrittenIntoTheStoresReserve) {
  char tmpl[] = "/tmp/exportfull-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  struct Cleanup {
    std::string dir;
    bool mounted = false;
    ~Cleanup() {
      if (mounted) umount2(dir.c_str(), MNT_DETACH);
      nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
  } cleanup{dir};
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=24m") != 0) {
    GTEST_SKIP() << "a small file system for this test needs root (mount: " << std::strerror(errno)
                 << ")";
  }
  cleanup.mounted = true;

  // Stream 1: the H.264 fixture over and over; stream 2: 48 KiB frames that
  // fill the disk quickly. Both until the store has deleted its oldest
  // segments for a while, as a recorder does once its disk is full.
  const auto units = test::readAnnexB(DVR_H264_FIXTURE);
  dvr::rec::StoreOptions o;
  o.root = dir + "/recordings";
  o.segmentUs = 2'000'000;
  o.reserveBytes = 4 << 20;
  std::string error;
  auto store = dvr::rec::Store::Open(o, error);
  ASSERT_TRUE(store) << error;
  const std::string filler(48 << 10, 'f');
  int64_t at = kT0;
  uint32_t seq = 0;
  int failedCommits = 0;  // a full disk fails them (the store then reads the files again)
  for (int lap = 0; store->SegmentsDeleted() < 20; ++lap) {
    ASSERT_LT(lap, 200) << "retention never started";
    for (size_t i = 0; i < units.size(); ++i, ++seq, at += kFrameUs) {
      dvr::rec::MediaHeader m;
      m.codec = dvr::rec::kCodecH264;
      m.flags = units[i].key ? dvr::rec::kKeyFrame : 0;
      m.ptsUs = at - kT0;
      const std::string video = dvr::rec::MakeMediaFrame(
          1, seq, at, m, units[i].key ? units[i].params : std::string(), units[i].data);
      const std::string bulk =
          dvr::rec::MakeFrame(dvr::rec::kAudio, 2, seq, at, filler.data(), filler.size());
      ASSERT_TRUE(store->Append(video.data(), video.size(), error)) << error;
      ASSERT_TRUE(store->Append(bulk.data(), bulk.size(), error)) << error;
    }
    if (!store->Commit(error)) ++failedCommits;
  }

  // The last 10 s of stream 1, exported as the console does while the
  // store stays open at its limit.
  ExportCache cache(dir + "/admin.exports", 64 << 20, std::chrono::seconds(600));
  ASSERT_TRUE(cache.open(error)) << error;
  const std::string etag = "\"full\"";
  ExportCache::Held held;
  ExportCache::Outcome outcome;
  ASSERT_EQ(cache.claim(etag, held, [&](const ExportCache::Outcome& got) { outcome = got; }),
            ExportCache::Claim::kBuild);
  auto reader = dvr::rec::StoreReader::Open(o.root, error);
  ASSERT_TRUE(reader) << error;
  dvr::rec::ExportRequest request;
  request.stream = 1;
  request.fromUs = at - 10'000'000;
  request.toUs = at;
  dvr::rec::ExportInfo info;
  const dvr::rec::ExportStatus status =
      dvr::rec::ExportMp4(*reader, request, cache.pathFor(etag), info, error);
  cache.finish(etag, status, info, error);
  ASSERT_EQ(outcome.status, dvr::rec::ExportStatus::kOk) << outcome.error;
  ASSERT_TRUE(outcome.file);
  EXPECT_GT(outcome.file->bytes, 100'000u);
  EXPECT_EQ(failedCommits, 0);
  EXPECT_EQ(store->FullDiskDeletes(), 0) << "the store ran the disk full";
  EXPECT_GE(dvr::rec::FreeBytesAt(dir), (4 << 20) - (1 << 20) - static_cast<int64_t>(outcome.file->bytes));

  // Recording goes on beside the kept export.
  for (size_t i = 0; i < units.size(); ++i, ++seq, at += kFrameUs) {
    const std::string bulk =
        dvr::rec::MakeFrame(dvr::rec::kAudio, 2, seq, at, filler.data(), filler.size());
    ASSERT_TRUE(store->Append(bulk.data(), bulk.size(), error)) << error;
  }
  ASSERT_TRUE(store->Commit(error)) << error;
  EXPECT_EQ(dvr::rec::CheckAgreement(o.root), std::vector<std::string>{});
  cache.close();
}

}  // namespace
}  // namespace admin
