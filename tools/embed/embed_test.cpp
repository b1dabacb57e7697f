// Tests of the embed generator: the source it generated from testdata/ is compiled into
// this test, and the generator binary itself is run for the failures.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "internal/identity/identity.h"

namespace site {
// Defined by the source that embed generated from testdata/.
std::optional<std::string_view> lookupEmbedded(std::string_view path);
}  // namespace site

namespace {

// A path that cannot be opened reads as an empty string, because the first read then fails with a
// count of zero.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  char buffer[4096];
  // A read that meets the end of the file counts as failed although it delivered bytes, so gcount
  // decides whether the block is kept. A 93-byte file arrives in one such failed read, and the
  // next one yields 0 and ends the loop.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  return bytes;
}

TEST(EmbedTest, KeepsEveryByte) {
  // Quotes, backslashes, trigraph look-alikes, a NUL followed by a digit, CR, tab and
  // bytes above 0x7f must all survive the trip through a C++ string literal.
  for (std::string_view name : {"bytes.bin", "empty.txt"}) {
    SCOPED_TRACE(name);
    std::string want = readFile(std::filesystem::path(EMBED_TESTDATA) / name);
    std::optional<std::string_view> got = site::lookupEmbedded("assets/" + std::string(name));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want);
  }
  // The size is spelled out so that a NUL that cut the view short, or a changed test file, shows
  // up by itself.
  EXPECT_EQ(site::lookupEmbedded("assets/bytes.bin")->size(), 93u);
}

TEST(EmbedTest, FillsPlaceholdersAndLeavesOtherAtSignsAlone) {
  // In the fourth line no '@' opens a name: one is followed by a space, "1x" and "-a" do not start
  // with a letter, and "a-b" stops at the hyphen before a closing '@'. "@v1" stops at a period and
  // the last '@' at the newline.
  std::string want =
      "origin " + std::string(identity::SiteOrigin) + "/x\n" + "@media (max-width: 48rem)\n" +
      "mail" + std::string(identity::SecurityContact) + ".\n" + "@@ @1x@ @-a@ @a-b@\n" + "go get " +
      std::string(identity::RuntimeModulePath) + "@v1.0.0-rc.1\n" + "trailing @\n";
  EXPECT_EQ(site::lookupEmbedded("assets/placeholders.txt"), want);
}

// The lookup compares complete paths, so a bare name, a prefix and a trailing slash all miss.
TEST(EmbedTest, LooksUpWholePathsOnly) {
  for (std::string_view path : {"bytes.bin", "assets/", "assets/bytes", "assets/bytes.bin/", ""}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(site::lookupEmbedded(path), std::nullopt);
  }
}

TEST(EmbedTest, UnknownPlaceholderFailsAndRemovesTheOutput) {
  std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "embed_test";
  std::filesystem::create_directories(dir);
  std::filesystem::path output = dir / "out.cpp";
  std::filesystem::path errors = dir / "stderr.txt";
  // The temporary stream closes at the end of this statement, so the old file is on disk before
  // the generator starts and its removal can be observed.
  std::ofstream(output) << "// stale\n";

  std::string command = std::string("'") + EMBED_PATH + "' '" + output.string() + "' '" +
                        EMBED_TESTDATA + "/unknown' bad.txt 2>'" + errors.string() + "'";
  int status = std::system(command.c_str());
  // system returns a wait status, from which an exit code may be taken only after a normal exit.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(readFile(errors), "embed: assets/bad.txt:2: unknown placeholder @NoSuchName@\n");
  EXPECT_FALSE(std::filesystem::exists(output));
}

TEST(EmbedTest, MissingFileFails) {
  std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "embed_test";
  std::filesystem::create_directories(dir);
  // Both file names differ from those of the test above, since the two share a directory.
  std::filesystem::path output = dir / "missing.cpp";
  std::filesystem::path errors = dir / "missing.txt";

  std::string command = std::string("'") + EMBED_PATH + "' '" + output.string() + "' '" +
                        EMBED_TESTDATA + "' absent.txt 2>'" + errors.string() + "'";
  int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(readFile(errors),
            "embed: open " + std::string(EMBED_TESTDATA) + "/absent.txt: cannot read\n");
  EXPECT_FALSE(std::filesystem::exists(output));
}

}  // namespace
