// docs/RECORDING_FORMAT.md and the library agree: the document's worked
// example, taken from the document itself, reads back through the library's
// recording reader and the tool's summary exactly as the document says.
#include <fstream>
#include <sstream>
#include <vector>

#include "cmd_summary.h"
#include "test_support.h"

namespace {

// The bytes of the hex dump behind "<!-- example recording -->".
std::vector<uint8_t> documentedExample() {
  std::ifstream in(QP_SOURCE_DIR "/docs/RECORDING_FORMAT.md");
  std::stringstream text;
  text << in.rdbuf();
  const std::string doc = text.str();
  const size_t marker = doc.find("<!-- example recording -->");
  const size_t begin = doc.find("```text\n", marker);
  const size_t end = doc.find("```", begin + 8);
  std::vector<uint8_t> bytes;
  if (marker == std::string::npos || begin == std::string::npos || end == std::string::npos) return bytes;
  std::istringstream dump(doc.substr(begin + 8, end - begin - 8));
  for (std::string line; std::getline(dump, line);) {
    std::istringstream words(line);
    std::string offset, word;
    words >> offset;
    EXPECT_EQ(std::stoul(offset, nullptr, 16), bytes.size()) << line;
    while (words >> word) bytes.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
  }
  return bytes;
}

class RecordingFormat : public testing::Test {
 protected:
  void SetUp() override {
    qptest::enterTempDir("recording_format");
    example_ = documentedExample();
    ASSERT_EQ(example_.size(), 88u);
    std::ofstream out("example.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(example_.data()), static_cast<std::streamsize>(example_.size()));
  }
  std::vector<uint8_t> example_;
};

TEST_F(RecordingFormat, WorkedExample_ReadsBackAsDocumented) {
  QPStreamNavigator* nav = nullptr;
  ASSERT_EQ(streamOpenFile("example.bin", 2, 0, &nav), SUCCESS);
  uint8_t header[16];
  std::vector<int16_t> samples(64);
  uint64_t read = 0;
  // The 10 bytes in front are skipped; the ADC packet of port 2 is whole.
  ASSERT_EQ(streamReadPacket(nav, header, samples.data(), samples.size(), &read), SUCCESS);
  EXPECT_TRUE(std::equal(header, header + 16, example_.begin() + 10));
  ASSERT_EQ(read, 32u);
  std::vector<int16_t> expected{-1, 1, 511, -512};
  for (int16_t i = 0; i < 28; ++i) expected.push_back(i);
  EXPECT_EQ(std::vector<int16_t>(samples.begin(), samples.begin() + 32), expected);
  EXPECT_EQ(streamTell(nav), 66u);

  // The cut AP packet of port 1 at offset 66 is not returned: end of stream,
  // and the position stays before its header.
  EXPECT_EQ(streamReadPacket(nav, header, nullptr, 0, nullptr), STREAM_EOF);
  EXPECT_EQ(streamTell(nav), 66u);
  streamClose(nav);

  qptool::InspectSummary s;
  ASSERT_EQ(qptool::inspectRecording("example.bin", s), SUCCESS);
  EXPECT_EQ(s.packets, 1u);
  EXPECT_EQ(s.sources[2].packets[qptool::kKindAdc], 1u);
  EXPECT_EQ(s.sources[2].firstTimestamp, 74565u);
  EXPECT_EQ(s.leadingBytes, 10u);
  EXPECT_TRUE(s.truncatedAtEnd);
  EXPECT_EQ(s.truncatedBytes, 22u);
  EXPECT_EQ(s.damagedBytes, 0u);
}

}  // namespace
