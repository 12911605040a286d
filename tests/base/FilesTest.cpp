/*
 * Runs the file helpers against real folders made for the test, then the text and path helpers
 * against tables of input and expected result. The file tests write through replaceFile or
 * appendLine and read back through readFile, so a fault in readFile shows up in them too. Failures
 * are expected as an empty result or false, not as an exception.
 */
#include "base/Files.h"

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TempFolder.h"

namespace {

using test_support::TempFolder;

TEST(Files, ReplaceCreatesTheFolderAndLeavesNoTemporary) {
  TempFolder temp;
  const std::string& root = temp.path();
  std::string path = root + "/a/b/state.json";
  ASSERT_TRUE(base::replaceFile(path, "one"));
  ASSERT_TRUE(base::replaceFile(path, "two"));
  EXPECT_EQ(base::readFile(path).value_or(""), "two");
  // ls -A also lists dot files, so a hidden temporary left beside state.json would make the count
  // 2.
  EXPECT_EQ(system(("test $(ls -A " + root + "/a/b | wc -l) -eq 1").c_str()), 0);
  std::string error;
  // The would-be folder is the regular file state.json, so it cannot be created, and the error has
  // to name the path.
  EXPECT_FALSE(base::replaceFile(path + "/under-a-file", "x", &error));
  EXPECT_NE(error.find("state.json"), std::string::npos) << error;
}

TEST(Files, ConcurrentAppendsKeepWholeLines) {
  TempFolder temp;
  const std::string& root = temp.path();
  std::string path = root + "/log/x.jsonl";
  std::vector<std::thread> threads;
  const std::string line(5000, 'x');
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; i++) ASSERT_TRUE(base::appendLine(path, line));
    });
  for (auto& thread : threads) thread.join();
  std::string contents = base::readFile(path).value();
  // 4 threads times 50 lines of 5001 bytes make 1000200 bytes. The size shows that nothing was
  // lost, and the loop below that no line was split by another.
  ASSERT_EQ(contents.size(), 200 * (line.size() + 1));
  for (size_t at = 0; at < contents.size(); at += line.size() + 1)
    ASSERT_EQ(contents.compare(at, line.size() + 1, line + "\n"), 0);
}

TEST(Files, ReadRefusesWhatIsNotARegularFileWithoutBlocking) {
  TempFolder temp;
  const std::string& root = temp.path();
  std::string fifo = root + "/pipe.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(base::readFile(fifo));  // would block forever if opened for reading
  EXPECT_FALSE(base::readFile(root));
  ASSERT_TRUE(base::replaceFile(root + "/big", std::string(100, 'x')));
  // The limit is inclusive: 100 bytes pass a limit of 100 and fail one of 99.
  EXPECT_FALSE(base::readFile(root + "/big", 99));
  EXPECT_EQ(base::readFile(root + "/big", 100)->size(), 100u);
}

TEST(Files, SplitLines) {
  using Lines = std::vector<std::string_view>;
  // With false as second argument, a last piece without a line feed is left out: "a\nbc" gives
  // only "a".
  struct Row {
    std::string_view text;
    Lines all, complete;
  } rows[] = {
      {"", {}, {}},
      {"a\n", {"a"}, {"a"}},
      {"a\nbc", {"a", "bc"}, {"a"}},
      {"\n\nx\n", {"", "", "x"}, {"", "", "x"}},
      {"no feed", {"no feed"}, {}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(base::splitLines(row.text), row.all) << row.text;
    EXPECT_EQ(base::splitLines(row.text, false), row.complete) << row.text;
  }
}

TEST(Files, PathPieces) {
  struct Row {
    const char* path;
    const char* parent;
    const char* last;
  } rows[] = {{"/a/b/c", "/a/b", "c"}, {"/a/b/", "/a", "b"}, {"c", ".", "c"}, {"/c", "/", "c"}};
  for (const Row& row : rows) {
    EXPECT_EQ(base::parentFolder(row.path), row.parent) << row.path;
    EXPECT_EQ(base::lastComponent(row.path), row.last) << row.path;
  }
  EXPECT_EQ(base::joinPath("/a/", "/b"), "/a/b");
  EXPECT_EQ(base::joinPath("/", "b"), "/b");
  // This changes HOME for the whole test process and is not put back.
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(base::expandTilde("~/x"), "/home/u/x");
  EXPECT_EQ(base::expandTilde("a~/x"), "a~/x");
}

}  // namespace
