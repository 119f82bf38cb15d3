/*
 * Tests UPDTParseCommandLine, which reads an argv into a UPDT_COMMAND_LINE and into process
 * globals such as gszVolumePath, gszLang, gIsGroupUpdate and gszUpdaterPath, and returns kRun,
 * kHelp or kInvalid. The fixture builds the argv with a program path first and a trailing null.
 * Each parse restores the defaults of these globals. gIsEmmcBoot is read by the parser rather than
 * set by it, so TearDown clears it after a test changes it.
 */
#include "command_line.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace {

// Parses "updater" followed by args, as the program would see them.
class CommandLine : public ::testing::Test {
 protected:
  // store_ owns the strings and argv_ points into their buffers, so store_ must not change after
  // argv_ is built. The count passed excludes the trailing null.
  UPDTParseResult Parse(std::initializer_list<std::string> args) {
    store_.assign({"/volume1/upd@te/updater"});
    store_.insert(store_.end(), args);
    argv_.clear();
    for (auto &a : store_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    return UPDTParseCommandLine(static_cast<int>(store_.size()), argv_.data(), &cl_);
  }
  void TearDown() override { gIsEmmcBoot = 0; }

  std::vector<std::string> store_;
  std::vector<char *> argv_;
  UPDT_COMMAND_LINE cl_{};
};

TEST_F(CommandLine, DefaultsAreRestoredOnEveryParse) {
  ASSERT_EQ(Parse({"-v", "/volume2", "-l", "cht", "-g"}), UPDTParseResult::kRun);
  // An empty parse after a full one shows that the volume, language and group settings of the
  // first call do not carry over.
  ASSERT_EQ(Parse({}), UPDTParseResult::kRun);
  EXPECT_STREQ(gszVolumePath, "/volume1");
  EXPECT_STREQ(gszLang, "enu");
  EXPECT_EQ(gIsGroupUpdate, 0);
}

TEST_F(CommandLine, InvalidOptions) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"-f", "x"}, {"-b", "x"}, {"-z"}, {"-v"}, {"-k", "PRE"}, {"-k", "Post"}, {"-k", ""}, {"-x", "-f", "y"}}) {
    store_.assign({"updater"});
    store_.insert(store_.end(), args.begin(), args.end());
    argv_.clear();
    for (auto &a : store_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    EXPECT_EQ(UPDTParseCommandLine(static_cast<int>(store_.size()), argv_.data(), &cl_), UPDTParseResult::kInvalid)
        << args[0];
  }
}

TEST_F(CommandLine, HelpStopsTheParse) {
  // -h ends the parse at once, so the invalid -f x and -k PRE after it never make the result
  // kInvalid.
  EXPECT_EQ(Parse({"-v", "/volume2", "-h", "-f", "x"}), UPDTParseResult::kHelp);
  EXPECT_EQ(Parse({"-h", "-k", "PRE"}), UPDTParseResult::kHelp);
}

TEST_F(CommandLine, LongArgumentsAreCut) {
  ASSERT_EQ(Parse({"-v", std::string(40, 'v'), "-l", "abcdefghij", "-a", std::string(50, 'a')}),
            UPDTParseResult::kRun);
  // The volume path and recover root are cut to 31 characters and the language to 7.
  EXPECT_EQ(std::string(gszVolumePath), std::string(31, 'v'));
  EXPECT_STREQ(gszLang, "abcdefg");
  EXPECT_EQ(std::string(cl_.szRecoverRoot), std::string(31, 'a'));
  EXPECT_EQ(cl_.fRecoverCheck, 1);

  // -d also sets the volume path, and 1 MiB arguments are cut the same way.
  ASSERT_EQ(Parse({"-d", std::string(1 << 20, 'd'), "-l", std::string(1 << 20, 'l')}), UPDTParseResult::kRun);
  EXPECT_EQ(std::string(gszVolumePath), std::string(31, 'd'));
  EXPECT_EQ(std::string(gszLang), std::string(7, 'l'));

  ASSERT_EQ(Parse({"-l", "", "-r", std::string(33, 'r')}), UPDTParseResult::kRun);
  // -r also sets the volume path, and it sets run.fSmallUpdate.
  EXPECT_STREQ(gszLang, "enu") << "an empty language keeps the default";
  EXPECT_EQ(std::string(gszVolumePath), std::string(31, 'r'));
  EXPECT_EQ(cl_.run.fSmallUpdate, 1);
}

TEST_F(CommandLine, GroupUpdateOnEmmcStagesIntoTmpUnlessAVolumeFollows) {
  gIsEmmcBoot = 1;
  // With eMMC boot, a -g after -v sends the volume to /tmp, while a -v after -g wins; without eMMC
  // boot, -g leaves the volume alone.
  ASSERT_EQ(Parse({"-v", "/volume2", "-g"}), UPDTParseResult::kRun);
  EXPECT_STREQ(gszVolumePath, "/tmp");
  EXPECT_EQ(gIsGroupUpdate, 1);
  ASSERT_EQ(Parse({"-g", "-v", "/volume2"}), UPDTParseResult::kRun);
  EXPECT_STREQ(gszVolumePath, "/volume2");

  gIsEmmcBoot = 0;
  ASSERT_EQ(Parse({"-v", "/volume2", "-g"}), UPDTParseResult::kRun);
  EXPECT_STREQ(gszVolumePath, "/volume2");
}

TEST_F(CommandLine, ModeFlagsAndProgramPath) {
  // Together these flags set the seven mode fields checked below, and the value of -d becomes the
  // volume path; gszUpdaterPath is argv[0] exactly as given.
  ASSERT_EQ(Parse({"-p", "-k", "pre", "-k", "post", "-x", "-s", "-i", "-d", "/tmp/upd@te"}), UPDTParseResult::kRun);
  EXPECT_EQ(cl_.fCompatibilityCheck, 1);
  EXPECT_EQ(cl_.fHookPre, 1);
  EXPECT_EQ(cl_.fHookPost, 1);
  EXPECT_EQ(cl_.run.fDecompress, 1);
  EXPECT_EQ(cl_.run.fSuccessStageS, 1);
  EXPECT_EQ(cl_.run.fMigrationBackup, 1);
  EXPECT_EQ(cl_.fDiskCheck, 1);
  EXPECT_STREQ(gszVolumePath, "/tmp/upd@te");
  EXPECT_STREQ(gszUpdaterPath, "/volume1/upd@te/updater");
}

}  // namespace
