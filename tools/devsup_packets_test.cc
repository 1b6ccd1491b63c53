/*
 * Checks the packet helpers and the colour stripper byte for byte, without a running core. Packets
 * are built with makePacket and its siblings, then read back through headerOf or describePacket,
 * so builder and reader are tested against each other as well as against literal values. The
 * parsers run over accepted and refused input, with ids and sizes just past their limits.
 */
#include "devsup_packets.h"

#include "devsup_output.h"

#include <cstring>

#include <gtest/gtest.h>

#include "dvrcore/plugin_api.h"

namespace devsup {
namespace {

lm::core::IpcHeader headerOf(const std::vector<uint8_t>& p) {
  lm::core::IpcHeader h{};
  // Copied out, since the vector's bytes are not an IpcHeader object to point at.
  std::memcpy(&h, p.data(), sizeof h);
  return h;
}

TEST(DevsupPacketsTest, BuildsFramedPackets) {
  const auto p = makePacket(3, lm::core::IpcRouteTo(0x20), 9, "hi");
  const auto h = headerOf(p);
  EXPECT_EQ(h.length, 18u);
  EXPECT_EQ(h.route, 0x20u << 20);
  EXPECT_EQ(h.type, 3u);
  EXPECT_EQ(h.extra, 9u);
  EXPECT_EQ(std::string(p.begin() + 16, p.end()), "hi");

  const auto s = makeStartupPacket("devsup", "1.0", true);
  EXPECT_EQ(headerOf(s).type, lm::core::IpcStartup);
  // The literal is split after the first NUL because "\01" would be read as one octal escape. The
  // explicit size, 6 + 1 + 3 + 1 + 15 = 26, keeps the constructor from stopping at that NUL.
  EXPECT_EQ(std::string(s.begin() + 16, s.end()), std::string("devsup\0" "1.0\0Background:true", 26));
  // One byte of name and the separator; an empty version adds nothing.
  EXPECT_EQ(makeStartupPacket("d", "", false).size(), 16u + 2);
  EXPECT_EQ(headerOf(makeStopPacket()).length, 16u);
  EXPECT_EQ(headerOf(makeStopPacket()).type, lm::core::IpcStop);
}

TEST(DevsupPacketsTest, ParsesSendOptionsAndCommands) {
  struct Case {
    const char* line;
    Command::Kind kind;
    uint32_t id;
    const char* text;
  } cases[] = {
      {"", Command::Blank, 0, ""},
      {"   ", Command::Blank, 0, ""},
      {"stop", Command::Stop, 0, ""},
      {"32 hello world", Command::Send, 32, "hello world"},
      {"0x20\tpadded  \r", Command::Send, 0x20, "padded"},
      {"0xff", Command::Send, 255, ""},
      {"256 x", Command::Invalid, 0, ""},
      {"0x1ff x", Command::Invalid, 0, ""},
      {"abc x", Command::Invalid, 0, ""},
      {"-1 x", Command::Invalid, 0, ""},
      {"stopx", Command::Invalid, 0, ""},
  };
  for (const Case& c : cases) {
    const Command got = parseCommand(c.line);
    EXPECT_EQ(got.kind, c.kind) << c.line;
    // Id and text are compared for Send only, the one kind for which parseCommand fills in the
    // packet.
    if (c.kind == Command::Send) {
      EXPECT_EQ(got.packet.pluginId, c.id) << c.line;
      EXPECT_EQ(got.packet.text, c.text) << c.line;
    }
  }

  const auto s = parseSendOption("0x20:a:b");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->pluginId, 0x20u);
  EXPECT_EQ(s->text, "a:b");
  EXPECT_TRUE(parseSendOption("7:"));
  EXPECT_FALSE(parseSendOption("7"));
  EXPECT_FALSE(parseSendOption(":text"));
  EXPECT_FALSE(parseSendOption("300:text"));
  // One byte more than a packet can carry.
  EXPECT_FALSE(parseSendOption("5:" + std::string(kMaxPayload + 1, 'x')));
}

TEST(DevsupPacketsTest, DescribesPackets) {
  // The low bits of the route (5) must not leak into the printed plugin id. The payload is 11
  // bytes, so the length is 16 + 11 = 27.
  const auto text = makePacket(1, lm::core::IpcRouteTo(0x20) | 5, 2, "echo: \"hi\"\n");
  EXPECT_EQ(describePacket(text.data(), static_cast<uint32_t>(text.size())),
            "packet length 27 plugin 0x20 route 0x02000005 type 1 extra 0x2 payload 11 bytes: "
            "\"echo: \\\"hi\\\"\\n\"");
  // Either byte alone would force hex: 0x01 lies below the space, 0xff above ASCII.
  const auto binary = makePacket(1, 0, 0, std::string("\x01\xff", 2));
  EXPECT_EQ(describePacket(binary.data(), static_cast<uint32_t>(binary.size())),
            "packet length 18 plugin 0x00 route 0x00000000 type 1 extra 0x0 payload 2 bytes: 01 ff");
  const auto empty = makeStopPacket();
  EXPECT_EQ(describePacket(empty.data(), 16),
            "packet length 16 plugin 0x00 route 0x00000000 type 8 extra 0x0 payload 0 bytes");
  const auto longer = makePacket(1, 0, 0, std::string(100, 'a'));
  const std::string d = describePacket(longer.data(), static_cast<uint32_t>(longer.size()));
  EXPECT_EQ(d.substr(d.size() - 5), "\" ...");
  // Together these two checks pin the preview at exactly 48 of the 100 bytes.
  EXPECT_NE(d.find(std::string(48, 'a')), std::string::npos);
  EXPECT_EQ(d.find(std::string(49, 'a')), std::string::npos);
}

// The core's console lines lose their colour codes, also when a code is
// split between two reads of the pipe; other text and lone escapes stay.
TEST(DevsupOutputTest, StripsColourCodesAcrossReads) {
  const std::string line = "\x1b[38;5;227m12:04:59.007\x1b[36m foo\x1b[0m disk full\n";
  // Both ends are included, so one of the two pieces is also empty once at each end.
  for (size_t cut = 0; cut <= line.size(); ++cut) {
    // A fresh stripper for each cut, as the parse state lives on between calls to filter.
    ColourStripper s;
    std::string out = s.filter(line.data(), cut);
    out += s.filter(line.data() + cut, line.size() - cut);
    EXPECT_EQ(out, "12:04:59.007 foo disk full\n") << "cut at " << cut;
  }
  ColourStripper s;
  // The first escape precedes a plain 'b' and stays. Of the two in a row, the first is kept and
  // the second opens the sequence that is dropped. The literals are split because 'b' and 'c'
  // would otherwise be taken as further hex digits of \x1b.
  EXPECT_EQ(s.filter("a\x1b" "b \x1b\x1b[1mc", 10), "a\x1b" "b \x1b" "c");
}

}  // namespace
}  // namespace devsup
