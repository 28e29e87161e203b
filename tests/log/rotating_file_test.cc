/*
 * Checks a size-limited log writer by the files it leaves on disk. Each test that writes uses its
 * own TempDir, sends 40-byte records from line() and calls WaitIdle before it looks at backups,
 * while the live file can be read as soon as Write returns. The constructor takes the path, a size
 * limit, an age limit and the number of backups to keep.
 */
#include "log/rotating_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>

#include "log/test_util.h"

namespace tcd::logger {
namespace {

namespace fs = std::filesystem;
using testing::Lines;
using testing::ReadAll;
using testing::TempDir;

std::string gunzip(const fs::path& p) {
  gzFile f = gzopen(p.c_str(), "rb");
  // The marker equals no expected content, so an unreadable backup shows up as a mismatch in the
  // caller's comparison.
  if (f == nullptr) return "<unreadable>";
  std::string out;
  char buf[4096];
  // gzread returns 0 at the end and a negative number on error, and either ends the loop.
  for (int n; (n = gzread(f, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no defined order, and the callers index into the result or compare it
  // whole.
  std::sort(out.begin(), out.end());
  return out;
}

// A 40-byte line.
std::string line(int i) {
  std::string s = "line " + std::to_string(100 + i) + " ";
  s.resize(39, 'x');
  return s + "\n";
}

TEST(RotatingFileTest, BackupNames) {
  using namespace std::chrono;
  // 1700000000 seconds is 22:13:20 UTC on 2023-11-14, and the remaining 123 ms become ".123". The
  // stamp goes before the last extension only, so "app.tar.log" keeps ".tar" in front of it.
  const auto t = system_clock::time_point(milliseconds(1700000000123));
  struct Case {
    std::string path, want;
  };
  for (const Case& c : std::vector<Case>{
           {"/var/log/app.log", "/var/log/app-2023-11-14T22-13-20.123.log"},
           {"app.log", "app-2023-11-14T22-13-20.123.log"},
           {"logs/app", "logs/app-2023-11-14T22-13-20.123"},
           {"a.b/app.tar.log", "a.b/app.tar-2023-11-14T22-13-20.123.log"},
       }) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(RotatingFileWriter::BackupName(c.path, t), c.want);
  }
}

TEST(RotatingFileTest, RotatesCompressesAndKeepsTheNewest) {
  TempDir dir;
  const fs::path sub = dir.path() / "sub";
  const fs::path path = sub / "app.log";
  RotatingFileWriter w(path.string(), 100, 0, 2);
  EXPECT_FALSE(fs::exists(sub)) << "nothing is created before the first write";

  // Two lines take 80 bytes and a third would make 120, over the limit of 100. Twelve lines
  // therefore fill six files: the live one and five backups, of which the two newest stay.
  for (int i = 0; i < 12; ++i) w.Write(line(i));  // two lines per file
  w.WaitIdle();

  EXPECT_EQ(ReadAll(path), line(10) + line(11));
  std::vector<std::string> rotated;
  for (const auto& name : filesIn(sub)) {
    if (name != "app.log") rotated.push_back(name);
  }
  ASSERT_EQ(rotated.size(), 2u) << ::testing::PrintToString(filesIn(sub));
  for (const auto& name : rotated) {
    EXPECT_THAT(name, ::testing::MatchesRegex(R"(app-[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2})"
                                              R"(-[0-9]{2}\.[0-9]{3}\.log\.gz)"));
  }
  // Names sort by time: the older kept file holds lines 6-7, the newer 8-9; nothing lost.
  EXPECT_EQ(gunzip(sub / rotated[0]), line(6) + line(7));
  EXPECT_EQ(gunzip(sub / rotated[1]), line(8) + line(9));
}

TEST(RotatingFileTest, FirstOpenAppendsOrRotatesTheExistingFile) {
  struct Case {
    std::string name;
    size_t existing;
    bool rotated;
  };
  // With a 40-byte line, 60 existing bytes reach exactly 100 and are appended to; 61 would give
  // 101, so the old file is rotated away first.
  for (const Case& c : std::vector<Case>{{"fits", 60, false}, {"would overflow", 61, true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir.path() / "app.log";
    const std::string old(c.existing, 'o');
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // writer opens the file.
    std::ofstream(path) << old;
    {
      RotatingFileWriter w(path.string(), 100, 0, 0);
      w.Write(line(0));
      w.WaitIdle();
    }
    auto files = filesIn(dir.path());
    if (c.rotated) {
      ASSERT_EQ(files.size(), 2u);
      EXPECT_EQ(ReadAll(path), line(0));
      EXPECT_EQ(gunzip(dir.path() / (files[0] == "app.log" ? files[1] : files[0])), old);
    } else {
      EXPECT_EQ(files, std::vector<std::string>{"app.log"});
      EXPECT_EQ(ReadAll(path), old + line(0));
    }
  }
}

TEST(RotatingFileTest, PrunesByAgeAndCompressesLeftovers) {
  TempDir dir;
  const fs::path path = dir.path() / "app.log";
  // One hour old, so inside the age limit of 1 given below; the two files stamped 2000 are outside
  // it, compressed or not.
  const std::string recent =
      RotatingFileWriter::BackupName(path.string(), std::chrono::system_clock::now() -
                                                        std::chrono::hours(1));
  std::ofstream(dir.path() / "app-2000-01-01T00-00-00.000.log.gz") << "old";
  std::ofstream(dir.path() / "app-2000-01-01T00-00-00.001.log") << "old";
  std::ofstream(recent) << "left over";
  std::ofstream(dir.path() / "app-notatime.log") << "keep";
  std::ofstream(dir.path() / "other.log") << "keep";
  {
    RotatingFileWriter w(path.string(), 0, 1, 0);
    w.Write(line(0));
    w.WaitIdle();
  }
  const std::string recent_gz = fs::path(recent).filename().string() + ".gz";
  // Pruning and compression leave alone a name whose middle part is no time stamp, and a file with
  // another base name.
  std::vector<std::string> want = {"app-notatime.log", "app.log", recent_gz, "other.log"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(filesIn(dir.path()), want);
  EXPECT_EQ(gunzip(dir.path() / recent_gz), "left over");
}

TEST(RotatingFileTest, OversizedLineIsWrittenAloneAndBadPathIsSilent) {
  TempDir dir;
  const fs::path path = dir.path() / "app.log";
  {
    RotatingFileWriter w(path.string(), 100, 0, 0);
    w.Write(line(0));
    const std::string big(250, 'b');
    // 251 bytes exceed the limit even in an empty file, so the record gets a file of its own,
    // neither split nor dropped.
    w.Write(big + "\n");
    EXPECT_EQ(ReadAll(path), big + "\n");
    w.Write(line(1));
    EXPECT_EQ(ReadAll(path), line(1));
    w.WaitIdle();
  }
  EXPECT_EQ(filesIn(dir.path()).size(), 3u);

  // The parent is a regular file: the record is lost, nothing else happens.
  std::ofstream(dir.path() / "plain") << "x";
  RotatingFileWriter bad((dir.path() / "plain" / "app.log").string(), 100, 0, 0);
  bad.Write(line(0));
  bad.Write(line(1));
  bad.WaitIdle();
  EXPECT_EQ(ReadAll(dir.path() / "plain"), "x");
}

}  // namespace
}  // namespace tcd::logger
