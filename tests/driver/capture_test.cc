// Capture files: names that stay inside the capture directory, records that read back as the
// reads that were written (long reads across lines included), and the size cap with rotation.
#include "driver/capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "framework/config.h"

namespace tcd::driver::capture {
namespace {

namespace fs = std::filesystem;

// Table and address are free text that may hold separators, dots, control characters or thousands
// of letters. The name made from them must be a single path component of at most 128 characters
// from a fixed ASCII set, with no leading dot.
TEST(CaptureTest, FileNamesStayInTheDirectoryAndNeverCollide) {
  struct Case {
    std::string table, address;
  };
  // Some pairs would collide if names were only cleaned or cut: a/b against a_b, and two long
  // tables that differ only after 5000 characters, far beyond the length limit.
  const std::vector<Case> cases = {{"../../etc/passwd", "127.0.0.1:502"},
                                   {"..", "x:1"},
                                   {".hidden", "[::1]:502"},
                                   {"a/b", "h:1"},
                                   {"a_b", "h:1"},
                                   {"", ""},
                                   {std::string(5000, 'x'), "h:1"},
                                   {std::string(5000, 'x') + "y", "h:1"},
                                   {"表\n\t\\", "h:1"}};
  std::set<std::string> names;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table.substr(0, 30));
    const std::string n = FileName(c.table, c.address);
    EXPECT_EQ(n.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-"),
              std::string::npos)
        << n;
    EXPECT_NE(n[0], '.');
    EXPECT_LE(n.size(), 128u);
    // filename() equals the whole name only if there is no directory part in it.
    EXPECT_EQ(fs::path(n).filename().string(), n);
    EXPECT_TRUE(names.insert(n).second) << "collision: " << n;
  }
  // The table/address boundary is part of the name's hash: moving a character across it
  // gives another file.
  EXPECT_NE(FileName("ab", "c:1"), FileName("a", "bc:1"));
}

// Gives each test a capture directory of its own and points the global configuration at it. Cfg is
// shared by the whole process, so TearDown puts the saved Debug section back; otherwise capturing
// and its limits would carry over into later tests. The process id in the path keeps runs in
// parallel apart.
class CaptureFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tcd-capture-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    saved_ = framework::Cfg.Debug;
    framework::Cfg.Debug.Capture = dir_.string();
  }
  void TearDown() override {
    framework::Cfg.Debug = saved_;
    fs::remove_all(dir_);
  }
  fs::path dir_;
  framework::DebugConfig saved_;
};

TEST_F(CaptureFiles, ReadsComeBackAsWrittenPerConnection) {
  // More than three times kBytesPerLine, so this read is spread over several lines of the file and
  // must come back joined as one. The changing byte pattern shows up wrong or missing bytes that a
  // constant fill would hide.
  std::vector<uint8_t> big(3 * kBytesPerLine + 7);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  {
    // Both streams are destroyed at the end of this block, so the file is read back only after its
    // writers are gone.
    auto a = Open("t1", "127.0.0.1:9", "127.0.0.1:4000", "127.0.0.1:9");
    ASSERT_TRUE(a);
    const uint8_t one[] = {0x00, 0xff, 0x0a};
    a->Bytes(one);
    a->Bytes(big);
    a->End();
    // A second connection of the same table and address: the same file, a stream of its own.
    auto b = Open("t1", "127.0.0.1:9", "127.0.0.1:4001", "127.0.0.1:9");
    ASSERT_TRUE(b);
    const uint8_t two[] = {'h', 'i'};
    b->Bytes(two);
    // A stream finishes in one of two ways: End reads back as eof, Failed as the error text with
    // eof left false.
    b->Failed("read tcp 1->2: connection reset by peer");
  }
  auto conns = ReadFile((dir_ / FileName("t1", "127.0.0.1:9")).string());
  ASSERT_TRUE(conns.ok()) << conns.error().Text();
  ASSERT_EQ(conns->size(), 2u);
  const Connection& a = (*conns)[0];
  EXPECT_EQ(a.table, "t1");
  EXPECT_EQ(a.address, "127.0.0.1:9");
  EXPECT_FALSE(a.opened.empty());
  ASSERT_EQ(a.reads.size(), 2u);
  EXPECT_EQ(a.reads[0], (std::vector<uint8_t>{0x00, 0xff, 0x0a}));
  EXPECT_EQ(a.reads[1], big);
  EXPECT_TRUE(a.eof);
  const Connection& b = (*conns)[1];
  ASSERT_EQ(b.reads.size(), 1u);
  EXPECT_EQ(b.reads[0], (std::vector<uint8_t>{'h', 'i'}));
  EXPECT_FALSE(b.eof);
  EXPECT_EQ(b.error, "read tcp 1->2: connection reset by peer");

  // Tables outside debug.captureTables are not captured.
  framework::Cfg.Debug.CaptureTables = {"other"};
  EXPECT_FALSE(Open("t1", "127.0.0.1:9", "", ""));
}

// Sets the cap to the smallest allowed value so that little data is enough to force rotation. A
// byte takes two hex digits in the file, so each 1000-byte read adds about 2 KB.
TEST_F(CaptureFiles, SizeIsCappedByRotation) {
  framework::Cfg.Debug.CaptureMaxBytes = framework::kMinCaptureBytes;
  auto s = Open("t2", "h:1", "", "");
  ASSERT_TRUE(s);
  const std::vector<uint8_t> chunk(1000, 0x55);
  for (int i = 0; i < 400; ++i) s->Bytes(chunk);  // about 800 KB of records
  const fs::path p = dir_ / FileName("t2", "h:1");
  EXPECT_LE(fs::file_size(p), static_cast<uintmax_t>(framework::kMinCaptureBytes));
  EXPECT_LE(fs::file_size(p.string() + ".1"), static_cast<uintmax_t>(framework::kMinCaptureBytes));
  // However often the cap was reached, only the current file and the one ending in .1 may remain.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++files;
  EXPECT_EQ(files, 2u);
  // The newest file still reads: it starts inside the connection.
  auto conns = ReadFile(p.string());
  ASSERT_TRUE(conns.ok()) << conns.error().Text();
  ASSERT_EQ(conns->size(), 1u);
  // The record of the opening went with an earlier file, so opened is empty, yet the reads are
  // still grouped under their connection.
  EXPECT_TRUE((*conns)[0].opened.empty());
  ASSERT_FALSE((*conns)[0].reads.empty());
  EXPECT_EQ((*conns)[0].reads.back(), chunk);
}

TEST(CaptureReadTest, RefusesMalformedFilesNamingTheLine) {
  const fs::path p = fs::temp_directory_path() / ("tcd-capture-bad-" + std::to_string(::getpid()));
  struct Case {
    std::string name, text, want;
  };
  // abc has an odd number of hex digits and cannot be whole bytes. In the last row the zeros alone
  // number kMaxLine, and the text before them takes the line past it.
  for (const Case& c : std::vector<Case>{
           {"odd hex", "# x\n2026-01-01T00:00:00Z 1 read abc\n", "第 2 行"},
           {"unknown record", "2026-01-01T00:00:00Z 1 write 00\n", "未知记录"},
           {"bad connection number", "2026-01-01T00:00:00Z x read 00\n", "连接编号无效"},
           {"overlong line", "2026-01-01T00:00:00Z 1 read " + std::string(kMaxLine, '0') + "\n", "行过长"}}) {
    SCOPED_TRACE(c.name);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before ReadFile opens it. Opening it anew also cuts off the text of the case before.
    std::ofstream(p) << c.text;
    auto r = ReadFile(p.string());
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
  }
  fs::remove(p);
}

}  // namespace
}  // namespace tcd::driver::capture
