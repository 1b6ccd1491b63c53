/*
 * Tests the recognition of delta records and the application of their log levels. The recognition
 * tests start from an acceptable record and shift a position or change a field. The application
 * tests wrap Plugin elements in a full document, apply it to the fixture's thresholds and look at
 * the return value, the stored slots and the log together.
 */
#include "config/module_delta.h"

#include <string>

#include <gtest/gtest.h>

#include "config/config_test_log.h"

namespace dvr {
namespace {

using lm::core::ConfigType;
using lm::core::CoreAddress;
using lm::core::LiveFlag;
using lm::core::XmlFlag;

// Bytes of a given length with "<Modules" ending at modulesEnd and the
// Delta marker starting at markerAt; the rest is filler.
std::string payloadWith(size_t length, size_t modulesEnd, size_t markerAt) {
  // Each replace() puts in as many characters as it takes out, unless it starts too near the end;
  // the final substr() cuts off what would then stick out.
  std::string p(length, 'x');
  p.replace(modulesEnd - 8, 8, "<Modules");
  p.replace(markerAt, 9, "Delta=\"1\"");
  return p.substr(0, length);
}

// The event points into the payload and does not own it, so the string must outlive the event and
// stay unmodified.
lm::core::EventParms configEvent(std::string& payload, uint32_t source = 0x00050000u) {
  auto e = lm::core::MakeEvent(ConfigType, LiveFlag | XmlFlag, source);
  e.data = payload.data();
  e.dataLen = static_cast<uint32_t>(payload.size());
  return e;
}

TEST(ModuleDeltaTest, MarkerAndTagWindows) {
  struct Case {
    size_t length, modulesEnd, markerAt;
    bool expected;
  };
  // The marker area covers offsets 13 to 112, so a marker at 104 just fits: 104 + 9 = 113. A tag
  // ending at 41 starts at 33, and the first 40 bytes then hold only "<Module". In the 120-byte
  // case 107 bytes follow offset 13, still cut to 100.
  const Case cases[] = {
      {200, 8, 13, true},     // marker at the first offset allowed
      {200, 8, 12, false},    // one byte early
      {200, 8, 104, true},    // marker ends at 113
      {200, 8, 105, false},   // ends at 114
      {22, 8, 13, true},      // shortest payload: the marker ends at its end
      {200, 40, 13, true},    // tag ends at 40
      {200, 41, 13, false},   // tag ends at 41
      {30, 30, 13, true},     // short payload: the tag may end at its end
      {120, 8, 104, true},
  };
  for (const Case& c : cases) {
    std::string payload = payloadWith(c.length, c.modulesEnd, c.markerAt);
    EXPECT_EQ(looksLikeModuleDelta(configEvent(payload)), c.expected)
        << "length " << c.length << " tag end " << c.modulesEnd << " marker " << c.markerAt;
  }

  // Cutting to 21 bytes falls below the minimum length and also removes the closing quote of the
  // marker.
  std::string shortPayload = payloadWith(22, 8, 13).substr(0, 21);
  EXPECT_FALSE(looksLikeModuleDelta(configEvent(shortPayload)));
}

TEST(ModuleDeltaTest, RecordFieldsMustMatch) {
  std::string payload =
      "<?xml?><Nvrx><Modules Delta=\"1\"><Module><Plugin ID=\"327680\" LogLevel=\"50\"/>"
      "</Module></Modules></Nvrx>";
  // Shows that the unchanged record is accepted, so each refusal below comes from the one field
  // that was altered.
  ASSERT_TRUE(looksLikeModuleDelta(configEvent(payload)));

  auto fromCore = configEvent(payload, CoreAddress);
  auto modified = configEvent(payload);
  modified.type |= lm::core::TypeModifier;
  auto notXml = configEvent(payload);
  notXml.flags = LiveFlag | lm::core::TextFlag;
  auto logType = configEvent(payload);
  logType.type = lm::core::LogType;
  auto noData = configEvent(payload);
  noData.data = nullptr;
  for (const auto& e : {fromCore, modified, notXml, logType, noData}) {
    EXPECT_FALSE(looksLikeModuleDelta(e));
  }
}

class ApplyLogLevelsTest : public ::testing::Test {
 protected:
  bool apply(const std::string& plugins) {
    const std::string payload = "<?xml?><Nvrx><Modules Delta=\"1\"><Module ID=\"-2147483648\">" +
                                plugins + "</Module></Modules></Nvrx>";
    // The comparison after the call proves that parsing left the caller's bytes alone.
    const std::string copy = payload;
    const bool changed = applyLogLevels(copy.data(), copy.size(), thresholds_);
    EXPECT_EQ(copy, payload);
    return changed;
  }

  RecordingLog log_;
  LogThresholds thresholds_;
};

TEST_F(ApplyLogLevelsTest, ChangesOnlyWhatDiffers) {
  // 327680 is 5 * 65536, hence slot 5. The &amp; matters because a parser decoding in place would
  // shorten it in the caller's buffer, which apply() would notice.
  const std::string set50 = "<Plugin ID=\"327680\" LogLevel=\"50\" Note=\"a&amp;b\"/>";
  EXPECT_TRUE(apply(set50));
  EXPECT_EQ(thresholds_.raw(5), 50);
  EXPECT_FALSE(apply(set50));  // the same delta again changes nothing

  EXPECT_TRUE(apply("<Plugin ID=\"-2147483648\" LogLevel=\"0\"/>"));
  EXPECT_EQ(thresholds_.raw(0), 0);
  EXPECT_TRUE(log_.messages.empty());
}

TEST_F(ApplyLogLevelsTest, ComparesBeforeClamping) {
  // The document's value is compared as written: 250 differs from 100, so a change is reported
  // although the stored value is 100 again. The same goes for -9 against -1 in slot 6, from 393216
  // = 6 * 65536.
  thresholds_.set(5, 100);
  EXPECT_TRUE(apply("<Plugin ID=\"327680\" LogLevel=\"250\"/>"));
  EXPECT_EQ(thresholds_.raw(5), 100);
  thresholds_.set(6, -1);
  EXPECT_TRUE(apply("<Plugin ID=\"393216\" LogLevel=\"-9\"/>"));
  EXPECT_EQ(thresholds_.raw(6), -1);
}

TEST_F(ApplyLogLevelsTest, UnusableEntriesAndDocumentsAreIgnored) {
  EXPECT_FALSE(apply("<Plugin ID=\"65536\" LogLevel=\"50\"/>"
                     "<Plugin ID=\"3\" LogLevel=\"50\"/>"
                     "<Plugin ID=\"+327680\" LogLevel=\"50\"/>"
                     "<Plugin ID=\"327680\" LogLevel=\"\"/>"
                     "<Plugin ID=\"327680\" LogLevel=\"high\"/>"
                     "<Plugin ID=\"327680\" LogLevel=\"99999999999\"/>"
                     "<Plugin LogLevel=\"50\"/>"));
  // Looks at all 256 slots, because a misread ID could have landed in one other than 5.
  for (uint32_t slot = 0; slot < 256; ++slot) ASSERT_EQ(thresholds_.raw(slot), -1) << slot;

  // Ends inside the Plugin tag, so the parser throws and the function answers false. The null call
  // returns before the parser is involved.
  const std::string broken = "<?xml?><Nvrx><Modules Delta=\"1\"><Module><Plugin ID=\"327680\"";
  EXPECT_FALSE(applyLogLevels(broken.data(), broken.size(), thresholds_));
  EXPECT_FALSE(applyLogLevels(nullptr, 0, thresholds_));
  EXPECT_EQ(thresholds_.raw(5), -1);
  EXPECT_TRUE(log_.messages.empty());
}

}  // namespace
}  // namespace dvr
