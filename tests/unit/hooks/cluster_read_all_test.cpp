// HAReadAll: a whole stream into one text, whatever its length.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cluster_hooks.h"

namespace {

TEST(HAReadAll, WholeStreamOfAnyLength) {
  for (std::size_t size : {0u, 1u, 1023u, 1024u, 1025u, 2048u, 3u << 20}) {
    std::string data(size, 'a');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 26);
    FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::fwrite(data.data(), 1, data.size(), f);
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
  EXPECT_EQ(HAReadAll(f, &taken), 0u) << "out must be empty";
  EXPECT_EQ(taken, existing);
  std::fclose(f);

  FILE *writeOnly = std::fopen("/dev/null", "w");  // reading it fails
  ASSERT_NE(writeOnly, nullptr);
  EXPECT_EQ(HAReadAll(writeOnly, &text), 0u);
  EXPECT_EQ(text, nullptr);
  std::fclose(writeOnly);
}

}  // namespace
