/*
 * Tests the checksum list kept inside a directory. UPDTWriteFileChecksum writes a line "checksum
 * length name position sample" into the list file SZ_CKSUM_FILE_NAME beside the file it describes.
 * KLIBCCksumVerifyDir, KLIBCCksumCheckDir and ZARNBootVerifyPatch reread that list and compare
 * each entry with the file it names: the checksum covers every byte, and the sample is the sum of
 * four bytes at an offset the tests recover as position minus length. Each test works in a fresh
 * directory under the private /tmp, edits files or the list by hand, and checks the exact code the
 * verifiers return.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "checksum_writer.h"
#include "corelib/cksum.h"
#include "corelib/error.h"
#include "private_mounts.h"

namespace {

// The check runs "/usr/bin/cksum" and keeps scratch files in /tmp: both become private to this process.
[[maybe_unused]] auto *const kEnv = ::testing::AddGlobalTestEnvironment(
    new PrivateMountsEnvironment(std::vector<PrivateBind>{{ZMX_BUILD_DIR "/tools/cksum/cksum", SZF_CKSUM_TOOL}}));

// One parsed list line. Line() rebuilds it with single spaces in the writer's field order, so a
// test can change one field and write the entry back.
struct Entry {
  std::string checksum, length, name;
  long position = 0, sample = 0;
  std::string Line() const {
    return checksum + " " + length + " " + name + " " + std::to_string(position) + " " + std::to_string(sample);
  }
};

// Fixture that gives each test its own directory; every helper takes names relative to dir_.
class CksumFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips the test before dir_ is set when the private mounts are missing, which is why TearDown
    // checks for an empty dir_.
    REQUIRE_PRIVATE_MOUNTS();
    char templ[] = "/tmp/cksum_file.XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so templ holds the created path afterwards.
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    if (!dir_.empty()) {
      ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }
  }

  std::string Path(const std::string &name) const { return dir_ + "/" + name; }
  void Write(const std::string &name, const std::string &content) const {
    // Truncating binary write, so NUL or 0xff bytes land unchanged and a shorter rewrite drops the
    // old tail.
    std::ofstream(Path(name), std::ios::binary | std::ios::trunc) << content;
  }
  std::string Read(const std::string &name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Replaces the whole list in dir_ with content, bypassing the writer.
  void SetList(const std::string &content) const { Write(SZ_CKSUM_FILE_NAME, content); }

  // The entry the writer makes for name (the file must exist in the directory).
  Entry Written(const std::string &name) const {
    // The list is read from the directory that holds the file, so "sub/inner" reads "sub/" plus
    // the list name. Only its first line is parsed, and a missing field keeps the Entry default.
    EXPECT_TRUE(UPDTWriteFileChecksum(Path(name).c_str()));
    std::size_t slash = name.rfind('/');
    std::string dir = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    std::istringstream line(Read(dir + SZ_CKSUM_FILE_NAME));
    Entry e;
    line >> e.checksum >> e.length >> e.name >> e.position >> e.sample;
    return e;
  }
  int Verify() const { return KLIBCCksumVerifyDir(dir_.c_str()); }
  // Adds delta to one byte in place; +1 followed by -1 restores the file exactly, so each loop
  // step probes one byte and moves on.
  void PokeByte(const std::string &name, long at, int delta) const {
    std::string content = Read(name);
    content[at] = static_cast<char>(content[at] + delta);
    Write(name, content);
  }

  std::string dir_;
};

TEST_F(CksumFile, WrittenEntryVerifiesUntilTheFileChanges) {
  // Sizes around the sample's four bytes, and one spanning several reads of the tool.
  for (std::size_t size : {1u, 2u, 3u, 4u, 5u, 7u, 100u, 70000u}) {
    // The content cycles through 23 letters, so neighbouring bytes differ.
    std::string content;
    for (std::size_t i = 0; i < size; ++i) content.push_back(static_cast<char>('a' + i % 23));
    Write("f", content);
    Entry e = Written("f");
    SCOPED_TRACE("size " + std::to_string(size) + ": " + e.Line());
    EXPECT_EQ(e.name, "f");
    EXPECT_EQ(e.length, std::to_string(size));
    EXPECT_EQ(Read(SZ_CKSUM_FILE_NAME), e.Line() + "\n");  // exactly one entry, no trailer
    ASSERT_EQ(Verify(), 0);
    ASSERT_EQ(ZARNBootVerifyPatch(dir_.c_str()), 0);

    // Position holds length plus sample offset: a 100-byte file sampled at offset 37 would store
    // 137. The asserts pin the offset inside the file.
    const long offset = e.position - static_cast<long>(size);
    ASSERT_GE(offset, 0);
    ASSERT_LT(offset, static_cast<long>(size));
    // Every sampled byte is seen by the sample, and every byte by the tool's checksum.
    for (long at = 0; at < static_cast<long>(size); at += (size > 100 ? 9973 : 1)) {
      // For 70000 bytes the step of 9973 probes offsets 0, 9973, … 69811, eight bytes in all,
      // mostly outside the sample, so only the checksum can catch them. Smaller sizes probe every
      // byte.
      PokeByte("f", at, 1);
      EXPECT_EQ(Verify(), ERR_CKSUM_MISMATCH) << "byte " << at;
      PokeByte("f", at, -1);
    }
    // Each sampled byte is changed alone, fewer than four when the file is shorter, and each
    // change must give a mismatch.
    for (long at = offset; at < offset + 4 && at < static_cast<long>(size); ++at) {
      PokeByte("f", at, 1);
      EXPECT_EQ(Verify(), ERR_CKSUM_MISMATCH) << "sampled byte " << at;
      PokeByte("f", at, -1);
    }
    ASSERT_EQ(Verify(), 0);
    // A file one byte longer or one byte shorter than its entry fails; the test needs only a
    // non-zero result, not a particular code.
    Write("f", content + "x");
    EXPECT_NE(Verify(), 0);
    Write("f", content.substr(0, size - 1));
    EXPECT_NE(Verify(), 0);
    Write("f", content);
  }
}

TEST_F(CksumFile, SmallFilesAreSampledWhole) {
  struct Case {
    std::string content;
    int sum;
  };
  // Bytes are summed as unsigned values, so three 0xff bytes give 3 × 255 = 765.
  const Case cases[] = {{"\x01", 1}, {"\x01\x02", 3}, {"\xff\xff\xff", 765}};
  for (const Case &c : cases) {
    Write("s", c.content);
    // A stored value of -1, exactly the size, or the size plus 2 all give offset 0 for files under
    // four bytes, so the whole file is the sample.
    for (int input : {-1, static_cast<int>(c.content.size()), static_cast<int>(c.content.size()) + 2}) {
      int offset = input, sum = 0, size = 0;
      ASSERT_EQ(KLIBCCksumSample(Path("s").c_str(), &offset, &sum, &size), 0);
      EXPECT_EQ(offset, 0);
      EXPECT_EQ(sum, c.sum);
      EXPECT_EQ(size, static_cast<int>(c.content.size()));
    }
  }
  // A stored offset near the end moves back so all four bytes stay inside the file.
  Write("s", "0123456789");
  // The stored value is size plus offset. 18 on a 10-byte file asks for offset 8, whose four bytes
  // would run past the end, and comes back as 4, summing '4' to '7'. 17 comes back as 3, while 12
  // asks for 2, which fits and stays.
  int offset = 10 + 8, sum = 0, size = 0;
  ASSERT_EQ(KLIBCCksumSample(Path("s").c_str(), &offset, &sum, &size), 0);
  EXPECT_EQ(offset, 4);
  EXPECT_EQ(sum, '4' + '5' + '6' + '7');
  offset = 10 + 7;
  ASSERT_EQ(KLIBCCksumSample(Path("s").c_str(), &offset, &sum, &size), 0);
  EXPECT_EQ(offset, 3);
  EXPECT_EQ(sum, '3' + '4' + '5' + '6');
  offset = 10 + 2;
  ASSERT_EQ(KLIBCCksumSample(Path("s").c_str(), &offset, &sum, &size), 0);
  EXPECT_EQ(offset, 2);
  Write("s", "01234");
  // On a 5-byte file, offset 2 would need bytes 2 to 5, one past the end, and comes back as 1.
  offset = 5 + 2;
  ASSERT_EQ(KLIBCCksumSample(Path("s").c_str(), &offset, &sum, &size), 0);
  EXPECT_EQ(offset, 1);
  offset = 4;  // smaller than the size
  // A stored value below the file size is refused with its own code; a missing file fails at stat.
  EXPECT_EQ(KLIBCCksumSample(Path("s").c_str(), &offset, &sum, &size), ERR_CKSUM_BAD_POSITION);
  EXPECT_EQ(KLIBCCksumSample(Path("nosuch").c_str(), &offset, &sum, &size), ERR_STAT_FAILED);
}

TEST_F(CksumFile, FilesWithoutContentHaveFixedSamples) {
  Write("empty", "");
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  // A relative link whose text, "empty", is five characters long.
  ASSERT_EQ(symlink("empty", Path("link").c_str()), 0);
  struct Case {
    std::string path;
    int offset, sum, size;
  };
  // Files with nothing to read (empty, a FIFO, /dev/null) report size 0 and a fixed offset and sum
  // for each kind, whatever value is passed in.
  const Case cases[] = {{Path("empty"), 0, 2767, 0}, {Path("fifo"), 51, 1824, 0}, {"/dev/null", 130, 1814, 0}};
  for (const Case &c : cases) {
    int offset = -1, sum = 0, size = -1;
    ASSERT_EQ(KLIBCCksumSample(c.path.c_str(), &offset, &sum, &size), 0) << c.path;
    EXPECT_EQ(offset, c.offset) << c.path;
    EXPECT_EQ(sum, c.sum) << c.path;
    EXPECT_EQ(size, c.size) << c.path;
  }
  // A link is sampled by its text: the sum is the offset.
  int offset = 5 + 2, sum = 0, size = 0;
  // The link is sampled by its text, not by its target: input 7 is size 5 plus offset 2, and the
  // sum equals that offset.
  ASSERT_EQ(KLIBCCksumSample(Path("link").c_str(), &offset, &sum, &size), 0);
  EXPECT_EQ(size, 5);
  EXPECT_EQ(offset, 2);
  EXPECT_EQ(sum, 2);

  // The empty file's entry has length 0, position 0 and the fixed sample seen above.
  Entry e = Written("empty");
  EXPECT_EQ(e.Line(), e.checksum + " 0 empty 0 2767");
  EXPECT_EQ(Verify(), 0);
  e.position = 123456;  // any position passes for an empty file
  SetList(e.Line() + "\n");
  EXPECT_EQ(Verify(), 0);

  // Entries for the link, the FIFO and the empty file together, closed by a trailer.
  std::string lines = "0 5 link 7 2\n0 0 fifo 99 1824\n" + e.Line() + "\n";
  // The trailer totals the three entries. Lengths: 5 + 0 + 0 = 5. Positions: 7 + 99 + 123456 =
  // 123562. Samples: 2 + 1824 + 2767 = 4593. The check is run with the trailer required.
  SetList(lines + "#Zarncksum 5 123562 4593\n");
  EXPECT_EQ(KLIBCCksumCheckDir(dir_.c_str(), 1), 0);
}

TEST_F(CksumFile, TrailerTotalsAndFlag) {
  Write("a", "hello world");
  Entry a = Written("a");
  Write("b", "xyz");
  Entry b = Written("b");
  // The trailer totals are plain sums over all entries, here lengths 11 + 3 = 14 plus the two
  // written positions and samples.
  long sizes = 11 + 3, positions = a.position + b.position, sums = a.sample + b.sample;
  std::string entries = a.Line() + "\n" + b.Line() + "\n";
  // Blanks and tabs may come between "#" and "Zarncksum", as " \t" shows.
  std::string trailer =
      "# \tZarncksum " + std::to_string(sizes) + " " + std::to_string(positions) + " " + std::to_string(sums) + "\n";
  struct Case {
    std::string list;
    int needTrailer;
    int expected;
  };
  // With the flag at 0, entries alone are enough; with 1, a trailer is required. Text after a
  // matching trailer is ignored. A wrong or missing total, an altered keyword, a comment before
  // the entries, a list without entries, or a blank line before or between entries is refused. A
  // missing newline after the last entry is accepted.
  const Case cases[] = {
      {entries, 0, 0},
      {entries, 1, ERR_CKSUM_MISMATCH},
      {entries + trailer, 1, 0},
      {entries + trailer + "anything after a matching trailer\n\n", 1, 0},
      {entries + "#Zarncksum " + std::to_string(sizes + 1) + " " + std::to_string(positions) + " " +
           std::to_string(sums) + "\n",
       0, ERR_CKSUM_MISMATCH},
      {entries + "#Zarncksum " + std::to_string(sizes) + " " + std::to_string(positions) + "\n", 0, ERR_CKSUM_MISMATCH},
      {entries + "#ZarncksumX 1 2 3\n", 0, ERR_CKSUM_MISMATCH},
      {"# a comment\n" + entries, 0, ERR_CKSUM_MISMATCH},
      {trailer, 0, ERR_CKSUM_MISMATCH},
      {"#Zarncksum 0 0 0\n", 0, ERR_CKSUM_MISMATCH},
      {"", 0, ERR_CKSUM_MISMATCH},
      {"\n" + entries, 0, ERR_CKSUM_MISMATCH},
      {a.Line() + "\n\n" + b.Line() + "\n", 0, ERR_CKSUM_MISMATCH},
      {a.Line(), 0, 0},  // no newline after the last entry
  };
  // Each case replaces the whole list, so no lines from an earlier case remain.
  for (const Case &c : cases) {
    SetList(c.list);
    EXPECT_EQ(KLIBCCksumCheckDir(dir_.c_str(), c.needTrailer), c.expected) << c.list;
  }
}

TEST_F(CksumFile, MalformedEntriesAreRefused) {
  Write("f", "some content here");
  // good is the writer's own entry for a 17-byte file and the base that every case alters.
  Entry good = Written("f");
  ASSERT_EQ(Verify(), 0);
  // Copies good, applies one change and returns the rebuilt line, so each case differs from a
  // verified line in a single field.
  auto with = [&](auto change) {
    Entry e = good;
    change(e);
    return e.Line();
  };
  const std::string rest = " " + std::to_string(good.position) + " " + std::to_string(good.sample);
  struct Case {
    std::string line;
    int expected;
  };
  // Fields must be exact. A length with leading zeros is refused even though its value is 17.
  // Position 16 is below the size and gives the position error. A 20- or 10-digit position, a
  // negative or exponent position, a missing field, an absent or climbing or over-long name, a
  // line over 510 characters, or a NUL are mismatches. Leading blanks and tabs between fields
  // pass.
  const Case cases[] = {
      {with([](Entry &e) { e.checksum = std::string(16, '1'); }), ERR_CKSUM_MISMATCH},
      {with([](Entry &e) { e.length = "0000000000000017"; }), ERR_CKSUM_MISMATCH},
      {with([](Entry &e) { e.length = "18"; }), ERR_CKSUM_MISMATCH},
      {with([](Entry &e) { e.checksum = "1"; }), ERR_CKSUM_MISMATCH},
      {with([](Entry &e) { e.sample += 1; }), ERR_CKSUM_MISMATCH},
      {with([](Entry &e) { e.position = 16; }), ERR_CKSUM_BAD_POSITION},
      {with([](Entry &e) { e.name = "nosuch"; }), ERR_CKSUM_MISMATCH},
      {with([](Entry &e) { e.name = "../" + e.name; }), ERR_CKSUM_MISMATCH},
      {with([](Entry &e) { e.name = "./" + std::string(260, 'n'); }), ERR_CKSUM_MISMATCH},
      {good.checksum + " " + good.length + " f " + std::to_string(good.position), ERR_CKSUM_MISMATCH},
      {good.checksum + " " + good.length + " f", ERR_CKSUM_MISMATCH},
      {good.checksum + " " + good.length + " f 99999999999999999999 1", ERR_CKSUM_MISMATCH},
      {good.checksum + " " + good.length + " f 9999999999 1", ERR_CKSUM_MISMATCH},
      {good.checksum + " " + good.length + " f -1 " + std::to_string(good.sample), ERR_CKSUM_MISMATCH},
      {good.checksum + " " + good.length + " f 1e3 " + std::to_string(good.sample), ERR_CKSUM_MISMATCH},
      {good.Line() + std::string(600, ' '), ERR_CKSUM_MISMATCH},  // longer than 510 characters
      {good.checksum + " " + good.length + " f" + std::string(1, '\0') + rest, ERR_CKSUM_MISMATCH},
      {"  \t" + good.Line(), 0},
      {good.checksum + "\t" + good.length + "\t\tf" + rest, 0},
  };
  for (const Case &c : cases) {
    SetList(c.line + "\n");
    EXPECT_EQ(Verify(), c.expected) << c.line;
  }
  // A null or empty directory gets its own code, while ZARNBootVerifyPatch reports failure only as
  // -1.
  EXPECT_EQ(KLIBCCksumVerifyDir(nullptr), ERR_CKSUM_NO_DIR);
  EXPECT_EQ(KLIBCCksumVerifyDir(""), ERR_CKSUM_NO_DIR);
  EXPECT_EQ(ZARNBootVerifyPatch(""), -1);
  // Once the list is removed, verifying fails at open rather than as a mismatch.
  unlink(Path(SZ_CKSUM_FILE_NAME).c_str());
  EXPECT_EQ(Verify(), ERR_OPEN_FAILED);
}

TEST_F(CksumFile, NamesAndLinksNeverLeadOutOfTheDirectory) {
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0700), 0);
  Write("sub/inner", "inside");
  // The writer records the base name "inner" in the list inside sub.
  Entry inner = Written("sub/inner");
  ASSERT_EQ(inner.name, "inner");
  // The same bytes in a sibling whose name begins like the checked directory's, reached by a climbing
  // name, an absolute name and an outward link.
  std::string outside = Path("subx");
  // subx holds the same bytes and its path begins with sub's path, so the refusals below cannot
  // come from differing content or from a prefix comparison of paths.
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  Write("subx/inner", "inside");
  // "out" points outside by an absolute path; "in" points at its sibling by the relative text
  // "inner".
  ASSERT_EQ(symlink((outside + "/inner").c_str(), Path("sub/out").c_str()), 0);
  ASSERT_EQ(symlink("inner", Path("sub/in").c_str()), 0);
  std::string sub = Path("sub");
  const std::string tail = " " + std::to_string(inner.position) + " " + std::to_string(inner.sample) + "\n";
  // Reuses inner's checksum, length, position and sample under another name, so a refusal can only
  // come from the name.
  auto entry = [&](const std::string &name) { return inner.checksum + " " + inner.length + " " + name + tail; };
  struct Case {
    std::string line;
    int expected;
  };
  // "../sub/inner" is refused even though it leads back to the same file. "0 5 in 7 2" describes
  // the link text "inner": length 5, position 5 + 2, sum 2. The last case gives "out" its true
  // text length, outside plus six characters for "/inner", and is still refused.
  const Case cases[] = {
      {entry("inner"), 0},
      {"0 5 in 7 2\n", 0},  // an inward link, described by its text "inner"
      {entry("../sub/inner"), ERR_CKSUM_MISMATCH},
      {entry("../subx/inner"), ERR_CKSUM_MISMATCH},
      {entry(outside + "/inner"), ERR_CKSUM_MISMATCH},
      {entry("out"), ERR_CKSUM_MISMATCH},
      {"0 " + std::to_string(outside.size() + 6) + " out 7 2\n", ERR_CKSUM_MISMATCH},
  };
  for (const Case &c : cases) {
    // The list goes into sub, the directory being verified, and replaces the previous case's list.
    std::ofstream(sub + "/" + SZ_CKSUM_FILE_NAME, std::ios::trunc) << c.line;
    EXPECT_EQ(KLIBCCksumVerifyDir(sub.c_str()), c.expected) << c.line;
  }
}

// A file about to take another name gets its line under that name first: once renamed, it verifies.
TEST_F(CksumFile, LineWrittenUnderTheNameAFileIsAboutToTake) {
  // 70000 'x' characters plus "tail" make 70004 bytes, stored under a temporary dot name.
  Write(".archive.tmp", std::string(70000, 'x') + "tail");
  // The second argument is the name recorded in the list in place of the file's own name.
  ASSERT_TRUE(UPDTWriteFileChecksum(Path(".archive.tmp").c_str(), "archive"));
  std::istringstream line(Read(SZ_CKSUM_FILE_NAME));
  Entry e;
  line >> e.checksum >> e.length >> e.name >> e.position >> e.sample;
  EXPECT_EQ(e.name, "archive");
  EXPECT_EQ(e.length, "70004");
  // Until the rename, the entry names a missing file; after it, the same line matches.
  EXPECT_NE(Verify(), 0) << "the line names a file that is not there yet";
  ASSERT_EQ(rename(Path(".archive.tmp").c_str(), Path("archive").c_str()), 0);
  EXPECT_EQ(Verify(), 0);
}

TEST_F(CksumFile, WriterRefusesWhatItCannotDescribe) {
  // The writer returns false for a missing file, a directory, and a path whose directory does not
  // exist.
  EXPECT_FALSE(UPDTWriteFileChecksum(Path("nosuch").c_str()));
  ASSERT_EQ(mkdir(Path("d").c_str(), 0700), 0);
  EXPECT_FALSE(UPDTWriteFileChecksum(Path("d").c_str()));
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The working directory is read before and after the failing call to show the writer leaves it
  // as it was.
  EXPECT_FALSE(UPDTWriteFileChecksum((dir_ + "/nodir/f").c_str()));
  char after[4096];
  ASSERT_NE(getcwd(after, sizeof after), nullptr);
  EXPECT_STREQ(cwd, after);  // the caller keeps its working directory
}

}  // namespace
