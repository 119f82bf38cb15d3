// HAReadAll: a whole stream into one text, whatever its length; the readers of the cluster programs'
// answers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>

#include "cluster_hooks.h"
#include "cluster_hooks_internal.h"

namespace {

// Sizes cover empty input, both sides of 1024 and 2048, and 3 MiB. The count returned is the text
// length plus its terminating NUL, e.g. 1025 bytes give 1026.
TEST(HAReadAll, WholeStreamOfAnyLength) {
  for (std::size_t size : {0u, 1u, 1023u, 1024u, 1025u, 2048u, 3u << 20}) {
    std::string data(size, 'a');
    // The letters cycle a to z, so any chunk stored out of place or twice would fail the
    // comparison.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 26);
    FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::fwrite(data.data(), 1, data.size(), f);
    // Writing leaves the position at the end, so without rewinding there would be nothing to read.
    std::rewind(f);
    char *text = nullptr;
    EXPECT_EQ(HAReadAll(f, &text), size + 1) << size;
    ASSERT_NE(text, nullptr) << size;
    EXPECT_EQ(std::string(text), data) << size;
    std::free(text);
    std::fclose(f);
  }
}

TEST(HAReadAll, BadArgumentsAndReadErrors) {
  char *text = nullptr;
  EXPECT_EQ(HAReadAll(nullptr, &text), 0u);
  FILE *f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(HAReadAll(f, nullptr), 0u);
  char existing[] = "x";
  char *taken = existing;
  // An output pointer that is already set is refused and left as it was, so an existing buffer is
  // never overwritten.
  EXPECT_EQ(HAReadAll(f, &taken), 0u) << "out must be empty";
  EXPECT_EQ(taken, existing);
  std::fclose(f);

  // On a stream opened only for writing, the read fails outright rather than reaching end of file.
  // The output then stays null.
  FILE *writeOnly = std::fopen("/dev/null", "w");  // reading it fails
  ASSERT_NE(writeOnly, nullptr);
  EXPECT_EQ(HAReadAll(writeOnly, &text), 0u);
  EXPECT_EQ(text, nullptr);
  std::fclose(writeOnly);
}

TEST(ClusterAnswers, WordsAddressesAndJson) {
  struct WordCase {
    const char *line;
    const char *word;  // null: no word
  } words[] = {{"healthy\n", "healthy"}, {" \t peer-2 rest\r\n", "peer-2"}, {" \r\n", nullptr}, {"", nullptr},
               {"abcdefghij", "abcdefg"}};  // cut to the buffer
  for (const WordCase &c : words) {
    char word[8] = "?";
    EXPECT_EQ(HAIFirstWord(c.line, word, sizeof word), c.word != nullptr) << c.line;
    if (c.word) {
      EXPECT_STREQ(word, c.word) << c.line;
    }
  }

  struct AddressCase {
    const char *line, *address;  // address null: refused
  } addresses[] = {{"10.0.0.2\n", "10.0.0.2"}, {"10.0.0.2\r\n", "10.0.0.2"}, {"\n", nullptr},
                   {"10.0.0.2 x\n", nullptr},  {"a\tb", nullptr},           {"a\x7f", nullptr},
                   {"10.0.0.2\n\n", nullptr}};
  for (const AddressCase &c : addresses) {
    std::string line = c.line;
    EXPECT_EQ(HAIPeerAddress(line.data()), c.address != nullptr) << c.line;
    if (c.address) {
      EXPECT_STREQ(line.c_str(), c.address);
    }
  }

  // Only a JSON boolean at data.enable_spectre_meltdown_mitigation gives 1 or 0. A string value, a
  // data member that is not an object, or unparsable text gives -1.
  EXPECT_EQ(HAIKPTISettingOf(R"({"data": {"enable_spectre_meltdown_mitigation": true}})"), 1);
  EXPECT_EQ(HAIKPTISettingOf(R"({"data": {"enable_spectre_meltdown_mitigation": false}})"), 0);
  EXPECT_EQ(HAIKPTISettingOf(R"({"data": {"enable_spectre_meltdown_mitigation": "true"}})"), -1);
  EXPECT_EQ(HAIKPTISettingOf(R"({"data": [1]})"), -1);
  EXPECT_EQ(HAIKPTISettingOf("not json"), -1);
  // True only when the top-level "success" member is the boolean true. A string value, an array or
  // empty input is false.
  EXPECT_TRUE(HAIResponseSucceeded(R"({"success": true})"));
  EXPECT_FALSE(HAIResponseSucceeded(R"({"success": "true"})"));
  EXPECT_FALSE(HAIResponseSucceeded("[true]"));
  EXPECT_FALSE(HAIResponseSucceeded(""));
}

TEST(ClusterAnswers, HandlerMarkerInAnyLine) {
  std::string longLine(1500, 'x');
  for (const auto &[script, found] : std::initializer_list<std::pair<std::string, bool>>{
           {std::string("case x in\n") + kHAUpdtPreMarker + "\n", true},
           {"case x in\n", false},
           {"", false},
           {longLine + kHAUpdtPreMarker, true}}) {
    FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::fwrite(script.data(), 1, script.size(), f);
    std::rewind(f);
    EXPECT_EQ(HAIStreamHasMarker(f, kHAUpdtPreMarker), found) << script.substr(0, 40);
    std::fclose(f);
  }
}

}  // namespace
