/*
 * Drives the framer without a socket: packets are built as byte vectors, pushed through in chunks
 * the way receives would deliver them, and compared with what the callbacks collected. The framer
 * outlives each feed, so a test can check what it still buffers or push more bytes into it. The
 * remaining tests check the start-up splitting, the meaning of its pieces and the addressee bits
 * on their own.
 */
#include "ipc/ipc_framer.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace dvr {
namespace {

std::vector<uint8_t> packet(uint32_t type, uint32_t route, const std::string& payload) {
  // The length word counts the header too, so "first" gives 16 + 5 = 21. The last word is nonzero
  // so that comparing whole packets also shows it arrives unchanged.
  lm::core::IpcHeader h{static_cast<uint32_t>(16 + payload.size()), route, type, 0xABCD};
  std::vector<uint8_t> p(sizeof h);
  std::memcpy(p.data(), &h, sizeof h);
  p.resize(sizeof h + payload.size());
  if (!payload.empty()) std::memcpy(p.data() + sizeof h, payload.data(), payload.size());
  return p;
}

// Holds copies, because a packet pointer is valid only during the callback: the framer moves later
// bytes over it.
struct Collected {
  std::vector<std::vector<uint8_t>> packets;
  std::vector<uint32_t> badLengths;
};

// Pushes `stream` through the framer in chunks of `chunk` bytes.
Collected feed(IpcFramer& framer, const std::vector<uint8_t>& stream, size_t chunk) {
  Collected out;
  size_t pos = 0;
  while (pos < stream.size()) {
    // Capping by room() keeps the copy inside the buffer; as room is never 0 after received()
    // returns, each pass makes progress.
    const size_t n = std::min({chunk, stream.size() - pos, size_t{framer.room()}});
    std::memcpy(framer.space(), stream.data() + pos, n);
    pos += n;
    framer.received(
        static_cast<uint32_t>(n),
        [&](const uint8_t* p, uint32_t len) { out.packets.emplace_back(p, p + len); },
        [&](uint32_t len) { out.badLengths.push_back(len); });
  }
  return out;
}

TEST(IpcFramerTest, SamePacketsWhateverTheChunking) {
  const std::vector<std::vector<uint8_t>> sent = {
      packet(1, 5 << 20, "first"), packet(7, 0, ""), packet(2, 6 << 20, std::string(300, 'x')),
      packet(3, 5 << 20, "z")};
  std::vector<uint8_t> stream;
  for (const auto& p : sent) stream.insert(stream.end(), p.begin(), p.end());
  // The stream is 21 + 16 + 316 + 17 = 370 bytes. Chunks of 10 split headers, 16 is exactly one
  // header, and 333 ends inside the third packet with two already complete.
  for (size_t chunk : {size_t{1}, size_t{10}, size_t{16}, size_t{17}, size_t{333}, stream.size()}) {
    IpcFramer framer;
    const Collected got = feed(framer, stream, chunk);
    EXPECT_EQ(got.packets, sent) << "chunk " << chunk;
    EXPECT_TRUE(got.badLengths.empty());
    EXPECT_EQ(framer.fill(), 0u);
  }
}

TEST(IpcFramerTest, WholeBufferPacketIsAccepted) {
  const auto big = packet(1, 0, std::string(65536 - 16, 'b'));
  IpcFramer framer;
  // 6553 chunks of 10 bytes leave 6, which is also the room left by then.
  Collected got = feed(framer, big, 10);  // the last receive fills the buffer exactly
  ASSERT_EQ(got.packets.size(), 1u);
  EXPECT_EQ(got.packets[0], big);
  EXPECT_EQ(framer.room(), 65536u);
}

TEST(IpcFramerTest, BadLengthIsReportedAtTheHeaderAndDiscardsAll) {
  // 15 and 65537 lie just outside the accepted range of 16 to 65536.
  for (uint32_t bad : {0u, 8u, 15u, 65537u, 0xFFFFFFFFu}) {
    IpcFramer framer;
    auto stream = packet(1, 0, "ok");
    std::vector<uint8_t> header(16, 0);
    std::memcpy(header.data(), &bad, 4);
    stream.insert(stream.end(), header.begin(), header.end());
    auto trailing = packet(1, 0, "lost");  // same receive as the bad header
    stream.insert(stream.end(), trailing.begin(), trailing.end());
    const Collected got = feed(framer, stream, stream.size());
    // The good packet was handed on before the bad header moved to the buffer start, so only the
    // bytes from that header onwards are lost.
    ASSERT_EQ(got.packets.size(), 1u) << bad;
    EXPECT_EQ(got.badLengths, std::vector<uint32_t>{bad});
    EXPECT_EQ(framer.fill(), 0u);
    // The next receive is read from a packet start again.
    const auto next = packet(1, 0, "next");
    EXPECT_EQ(feed(framer, next, next.size()).packets, std::vector<std::vector<uint8_t>>{next});
  }
}

TEST(IpcFramerTest, StartupPayloadSplitting) {
  struct Case {
    std::string payload;
    std::vector<std::string> pieces;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {std::string("a\0", 2), {"a"}},
      {std::string("\0", 1), {""}},
      {std::string("a\0\0b", 4), {"a", "", "b"}},
      {std::string("a\0b\0Background:true", 19), {"a", "b", "Background:true"}},
      {std::string("a\0b\0c\0d", 7), {"a", "b", "c"}},
      {std::string("\0\0\0", 3), {"", "", ""}},
  };
  for (const Case& c : cases) {
    const StartupPieces s = splitStartupPayload(
        reinterpret_cast<const uint8_t*>(c.payload.data()), static_cast<uint32_t>(c.payload.size()));
    // The views are copied into strings while the payload they point into is still alive.
    std::vector<std::string> got(s.piece, s.piece + s.count);
    EXPECT_EQ(got, c.pieces) << testing::PrintToString(c.payload);
  }
}

TEST(IpcFramerTest, StartupMeaning) {
  struct Case {
    std::vector<std::string_view> pieces;
    bool filename, version, background;
  } cases[] = {
      {{}, false, false, false},
      {{"a"}, true, false, false},
      {{"a", ""}, true, true, false},
      {{"a", "b", "Background:true"}, true, true, true},
      {{"a", "b", "background:true"}, true, true, false},
      {{"a", "b", "Background:true "}, true, true, false},
  };
  for (const Case& c : cases) {
    StartupPieces p;
    // No case may list more than three pieces, the size of the array.
    for (auto piece : c.pieces) p.piece[p.count++] = piece;
    const SupervisorInfo info = interpretStartup(p);
    EXPECT_EQ(info.setFilename, c.filename);
    EXPECT_EQ(info.setVersion, c.version);
    EXPECT_EQ(info.setBackground, c.background);
    if (c.filename) {
      EXPECT_EQ(info.filename, "a");
    }
  }
}

TEST(IpcFramerTest, AddresseeFromRoute) {
  // The low 20 bits are all set here and must not affect the result.
  EXPECT_EQ(ipcAddressee(lm::core::IpcRouteTo(5) | 0xFFFFF), 5);
  EXPECT_EQ(ipcAddressee(lm::core::IpcRouteTo(0xFF)), 0xFF);
  EXPECT_EQ(ipcAddressee(lm::core::IpcRouteTo(5) | 0x10000000u), -1);
  // Bit 31 alone gives -1, although bits 20..27 would read as 0.
  EXPECT_EQ(ipcAddressee(0x80000000u), -1);
}

}  // namespace
}  // namespace dvr
