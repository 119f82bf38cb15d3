// The checksum tool, run as the appliance runs it: "cksum -o 3 FILE...".
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "host_run.h"

namespace {

const std::string kCksum = ZMX_BUILD_DIR "/tools/cksum/cksum";

using hostrun::RunProgram;
using hostrun::TempDir;
using hostrun::WriteFile;

TEST(Cksum, KnownVectorsOneLinePerFile) {
  TempDir dir;
  struct Case {
    const char *name;
    std::string data;
    const char *line;
  } cases[] = {
      {"check", "123456789", "3421780262 9"},
      {"empty", "", "0 0"},
      {"hello", "hello\n", "909783072 6"},
      {"zeros", std::string(32, '\0'), "420107693 32"},
  };
  std::vector<std::string> argv{kCksum, "-o", "3"};
  std::string expected;
  for (const auto &c : cases) {
    WriteFile(dir / c.name, c.data);
    argv.push_back(dir / c.name);
    expected += std::string(c.line) + " " + (dir / c.name) + "\n";
  }
  auto r = RunProgram(argv);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
}

TEST(Cksum, StandardInputHasNoName) {
  auto r = RunProgram({kCksum, "-o", "3"}, "hello\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "909783072 6\n");
  // "-o3" in one word and "--" before the names are accepted as getopt would.
  r = RunProgram({kCksum, "-o3", "--"}, "123456789");
  EXPECT_EQ(r.out, "3421780262 9\n");
}

// A name that cannot be read is reported and makes the exit status non-zero, but the others are
// still summed, in order.
TEST(Cksum, UnreadableFilesAreReportedAndTheRestProcessed) {
  TempDir dir;
  WriteFile(dir / "a", "123456789");
  WriteFile(dir / "b", "hello\n");
  auto r = RunProgram({kCksum, "-o", "3", dir / "a", dir / "missing", dir.path(), dir / "b"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "3421780262 9 " + (dir / "a") + "\n909783072 6 " + (dir / "b") + "\n");
  EXPECT_NE(r.err.find(dir / "missing"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("No such file"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Is a directory"), std::string::npos) << r.err;
}

TEST(Cksum, BadOptionsPrintUsageAndFail) {
  TempDir dir;
  WriteFile(dir / "a", "x");
  const std::vector<std::vector<std::string>> bad = {
      {kCksum, dir / "a"},             // no algorithm chosen
      {kCksum, "-o", "1", dir / "a"},  // other BSD algorithms are not provided
      {kCksum, "-o", "2", dir / "a"},
      {kCksum, "-x", dir / "a"},
      {kCksum, "-o"},
  };
  for (const auto &argv : bad) {
    auto r = RunProgram(argv);
    EXPECT_NE(r.status, 0) << argv.back();
    EXPECT_EQ(r.out, "") << argv.back();
    EXPECT_NE(r.err.find("usage: cksum -o 3"), std::string::npos) << r.err;
  }
}

// Larger than the read buffer and not a multiple of it, compared with zlib's own CRC.
TEST(Cksum, LargeFileMatchesZlib) {
  TempDir dir;
  std::string data(3 * (1 << 20) + 4097, '\0');
  std::mt19937 rng(7);
  for (auto &c : data) c = static_cast<char>(rng());
  WriteFile(dir / "big", data);
  unsigned long crc = crc32(0, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size()));
  std::string line = std::to_string(crc) + " " + std::to_string(data.size());
  auto r = RunProgram({kCksum, "-o", "3", dir / "big"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, line + " " + (dir / "big") + "\n");
  r = RunProgram({kCksum, "-o", "3"}, data);
  EXPECT_EQ(r.out, line + "\n");
}

}  // namespace
