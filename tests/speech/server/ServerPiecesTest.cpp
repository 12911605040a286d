// The server's small pieces: request decoding, log texts, the command line,
// the drain order and the atomic JSON writer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "speech/server/CommandLine.h"
#include "speech/server/JsonFile.h"
#include "speech/server/Request.h"
#include "speech/server/RequestFolder.h"
#include "speech/server/ServerLog.h"
#include "tests/speech/server/ServerTestSupport.h"

namespace {

using namespace speech;
using server_test::TempFolder;

// A case with a null error must decode. The others must throw RequestError with exactly the text
// given, and with mayBeIncomplete false: they are whole JSON of the wrong shape, which waiting for
// more bytes would not mend.
TEST(Request, Decoding) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: decodes
  };
  // A null "voice" or "out" passes like an absent one, but a null "text" counts as missing. An
  // unknown key is ignored whatever it holds, and an empty text decodes, so refusing it is left to
  // whoever speaks it.
  const Case cases[] = {
      {R"({"text":"Merhaba."})", nullptr},
      {R"({"text":"a","voice":"ryan","out":"/tmp/x.wav","extra":[1,2]})", nullptr},
      {R"({"text":"","voice":null,"out":null})", nullptr},
      {R"({"voice":"ryan"})", "The request has no \"text\""},
      {R"({"text":null})", "The request has no \"text\""},
      {R"({"text":5})", "The request's \"text\" is not a string"},
      {R"({"text":"a","voice":7})", "The request's \"voice\" is not a string"},
      {R"({"text":"a","out":["x.wav"]})", "The request's \"out\" is not a string"},
      {R"(["text"])", "The request is not a JSON object"},
      {R"("text")", "The request is not a JSON object"},
  };
  for (const Case& c : cases) {
    if (!c.error) {
      EXPECT_NO_THROW(decodeRequest(c.json)) << c.json;
      continue;
    }
    try {
      decodeRequest(c.json);
      // Reached only if nothing was thrown; without this line a request that wrongly decodes would
      // pass unnoticed.
      ADD_FAILURE() << c.json << " decoded";
    } catch (const RequestError& error) {
      EXPECT_EQ(std::string(error.what()), c.error) << c.json;
      EXPECT_FALSE(error.mayBeIncomplete);
    }
  }

  Request full = decodeRequest(R"({"text":"a","voice":"ryan","out":"x.wav"})");
  EXPECT_EQ(full.text, "a");
  EXPECT_EQ(full.voice, "ryan");
  EXPECT_EQ(full.out, "x.wav");
  Request bare = decodeRequest(R"({"text":"b","voice":null})");
  EXPECT_FALSE(bare.voice.has_value());
  EXPECT_FALSE(bare.out.has_value());
}

// Empty, cut off, followed by stray text or not UTF-8: the decoder cannot tell a broken request
// from one still being written, so all four carry the flag that lets a caller read the file again
// later.
TEST(Request, BytesThatAreNotJsonMayBeIncomplete) {
  for (const char* bytes : {"", "{\"text\":\"a", "{\"text\":\"a\"} trailing", "\xff\xfe"}) {
    try {
      decodeRequest(bytes);
      ADD_FAILURE() << bytes;
    } catch (const RequestError& error) {
      EXPECT_TRUE(error.mayBeIncomplete) << bytes;
      // rfind with position 0 can match only at the very start, so this is a prefix test. The
      // parser's own wording after the prefix is left open.
      EXPECT_EQ(std::string(error.what()).rfind("The request is not valid JSON: ", 0), 0u) << error.what();
    }
  }
}

TEST(Request, NestingTooDeepIsRefusedAtOnce) {
  // The brackets balance, so the depth of 100000 is the only thing wrong with this text.
  std::string deep = "{\"text\":\"a\",\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  try {
    decodeRequest(deep);
    ADD_FAILURE() << "read";
  } catch (const RequestError& error) {
    // The message has the same prefix as for malformed bytes, yet the flag must be false: no later
    // bytes can make the nesting shallower, so a retry would be wasted.
    EXPECT_FALSE(error.mayBeIncomplete);
    EXPECT_STREQ(error.what(), "The request is not valid JSON: nested deeper than 512 levels");
  }
}

TEST(Request, ReadingRefusesWhatIsNotASmallRegularFile) {
  TempFolder folder;
  std::string huge = "{\"text\":\"" + std::string(MAX_REQUEST_BYTES, 'a') + "\"}";
  // The JSON around the letters adds 11 bytes, so the file is just 11 bytes over the limit.
  base::replaceFile(folder / "huge.json", huge);
  // A pipe without a writer blocks a plain open for reading. A reader that did not guard against
  // that would hang here instead of failing.
  ASSERT_EQ(::mkfifo((folder / "pipe.json").c_str(), 0644), 0);
  ASSERT_TRUE(base::makeFolders(folder / "folder.json"));

  struct Case {
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {"huge.json", "The request file " + (folder / "huge.json") + " is larger than 1048576 bytes"},
      {"pipe.json", "The request file " + (folder / "pipe.json") + " is not a regular file"},  // never waits
      {"folder.json", "The request file " + (folder / "folder.json") + " is not a regular file"},
      {"missing.json", "Could not read the request file " + (folder / "missing.json") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    try {
      readRequest(folder / c.name);
      ADD_FAILURE() << c.name;
    } catch (const RequestError& error) {
      EXPECT_EQ(error.what(), c.error);
    }
  }
}

// Only the last ".json" is cut off, so "a.b.json" gives "a.b". A name without it is its own id,
// and bytes outside ASCII pass unchanged.
TEST(Request, Ids) {
  const std::pair<const char*, const char*> cases[] = {
      {"abc.json", "abc"}, {"a.b.json", "a.b"}, {"x", "x"}, {"naïve söz.json", "naïve söz"}};
  for (auto [name, id] : cases) EXPECT_EQ(requestId(name), id);
}

// The suffix is matched by case and must end the name, with something before it. Names with a
// leading dot or a further suffix are passed over, which lets a client write under such a name and
// rename the file once it is complete.
TEST(RequestFolder, Names) {
  const std::pair<const char*, bool> cases[] = {
      {"abc.json", true},   {"a.b.json", true},   {".pending.json", false}, {"x.json.tmp", false},
      {"x.JSON", false},    {"json", false},      {"x.jsonl", false},       {".json", false},
      {"x.json.partial", false},
  };
  for (auto [name, taken] : cases) EXPECT_EQ(isRequestName(name), taken) << name;
}

TEST(RequestFolder, OrderByCreation) {
  auto entry = [](const char* name, std::optional<int64_t> created) {
    RequestEntry e;
    e.name = name;
    e.createdNs = created;
    return e;
  };
  // Entries without a time go before every dated one, then times rise: 100, 200, 200, 300. The
  // pairs "undated1", "undated2" and "tie1", "tie2" must keep their order from this list, so the
  // sort has to be stable.
  std::vector<RequestEntry> entries = {entry("late", 300), entry("undated1", std::nullopt), entry("early", 100),
                                       entry("tie1", 200), entry("undated2", std::nullopt), entry("tie2", 200)};
  sortByCreation(entries);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"undated1", "undated2", "early", "tie1", "tie2", "late"}));
}

TEST(RequestFolder, ListingKeepsRequestNamesWithBirthTimes) {
  TempFolder folder;
  // "b.json" is made before "a.json", so an order by name and an order by birth time give
  // different results.
  for (const char* name : {"b.json", ".hidden.json", "c.json.tmp", "a.json"}) base::replaceFile(folder / name, "{}");
  std::vector<RequestEntry> entries = listRequests(folder.path());
  sortByCreation(entries);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "b.json");  // created first
  EXPECT_EQ(entries[1].name, "a.json");
  EXPECT_TRUE(entries[0].createdNs.has_value());  // the test folder's file system keeps birth times
  // A folder that does not exist lists as empty and is not an error.
  EXPECT_TRUE(listRequests(folder / "missing").empty());
}

TEST(ServerLog, Texts) {
  // The text has the fewest digits that read back as the same double. Whole values keep a ".0",
  // and very large or very small ones turn to exponent form, as 1e21 does.
  const std::pair<double, const char*> decimals[] = {
      {2.0, "2.0"},   {0.1, "0.1"},         {1.0 / 3, "0.3333333333333333"}, {3.52, "3.52"},
      {0.0, "0.0"},   {1e21, "1e+21"},      {123456789.0, "123456789.0"},   {5e-324, "5e-324"},
  };
  for (auto [value, text] : decimals) EXPECT_EQ(shortestDecimal(value), text) << text;

  EXPECT_EQ(answeredMessage("abc", {{"durationSeconds", 2.0}, {"ms", 5120}, {"wav", "/x.wav"}}),
            "cevap abc 2.0 sn ses · 5120 ms");
  EXPECT_EQ(answeredMessage("a.b", {{"durationSeconds", 0.08}, {"ms", 7}}), "cevap a.b 0.08 sn ses · 7 ms");
  // Figures missing from the answer are written as a plain "0", not as "0.0".
  EXPECT_EQ(answeredMessage("x", base::Json::object()), "cevap x 0 sn ses · 0 ms");
  EXPECT_EQ(failedMessage("x", "Input text is empty"), "hata x Input text is empty");

  // Seconds are cut toward zero, not rounded: 7.9 gives 7, -2.5 gives -2, and -0.5 gives 0 without
  // a minus sign. 1e20 does not fit a 64-bit integer, so the text cannot be made by converting to
  // one.
  const std::pair<double, const char*> idle[] = {
      {5, "boşta 5 sn, çıkılıyor"},      {300, "boşta 300 sn, çıkılıyor"}, {7.9, "boşta 7 sn, çıkılıyor"},
      {-0.5, "boşta 0 sn, çıkılıyor"},   {-2.5, "boşta -2 sn, çıkılıyor"},
      {1e20, "boşta 100000000000000000000 sn, çıkılıyor"},
  };
  for (auto [seconds, text] : idle) EXPECT_EQ(idleMessage(seconds), text);

  // The time ends in 30.999 seconds. The fraction is dropped, since rounding would show 10:15:31.
  std::string line = logLine(std::chrono::system_clock::time_point(std::chrono::milliseconds(1740824130999)), "m");
  EXPECT_EQ(line, "2025-03-01T10:15:30Z m\n");
}

TEST(CommandLine, IdleSeconds) {
  using Arguments = std::vector<std::string>;
  // The value must be a finite number from its first character to its last, or the default of 300
  // stands. So " 5", which strtod would accept, and "5s" are both refused, as is 1e400, which
  // overflows. A negative number is taken as it is.
  const std::pair<Arguments, double> cases[] = {
      {{}, 300.0},
      {{"--idle", "5"}, 5.0},
      {{"x", "--idle", "2.5", "y"}, 2.5},
      {{"--idle", "abc"}, 300.0},
      {{"--idle", "abc", "--idle", "7"}, 300.0},  // no later "--idle" is looked at
      {{"--idle"}, 300.0},
      {{"--idle", ""}, 300.0},
      {{"--idle", " 5"}, 300.0},
      {{"--idle", "5s"}, 300.0},
      {{"--idle", "nan"}, 300.0},
      {{"--idle", "inf"}, 300.0},
      {{"--idle", "1e400"}, 300.0},
      {{"--idle", "-1"}, -1.0},
      {{"--IDLE", "5"}, 300.0},
  };
  for (const auto& [arguments, seconds] : cases) {
    // The brackets make an empty argument visible in a failure message.
    std::string shown;
    for (const auto& a : arguments) shown += "[" + a + "]";
    EXPECT_EQ(idleExitSeconds(arguments), seconds) << shown;
  }
}

TEST(CommandLine, ModelFolderIsTheValueAfterTheFirstFlagMadeAbsolute) {
  const std::string here = std::filesystem::current_path().string();
  // A relative path is joined to the current folder and its "." steps are dropped, so "repo/./x"
  // ends in "/repo/x". An empty value counts as no folder, and the first of two flags wins.
  const std::vector<std::pair<std::vector<std::string>, std::optional<std::string>>> cases = {
      {{}, std::nullopt},
      {{"--model-folder"}, std::nullopt},
      {{"--model-folder", ""}, std::nullopt},
      {{"--model-folder", "/models/qwen"}, "/models/qwen"},
      {{"--idle", "5", "--model-folder", "repo/./x"}, here + "/repo/x"},
      {{"--model-folder", "/a", "--model-folder", "/b"}, "/a"},
      {{"--models", "/a"}, std::nullopt},
  };
  for (const auto& [arguments, folder] : cases) {
    std::string shown;
    for (const auto& a : arguments) shown += "[" + a + "]";
    EXPECT_EQ(modelFolder(arguments), folder) << shown;
  }
}

TEST(JsonFile, WritesCompactlyThroughThePartialName) {
  TempFolder folder;
  const std::string answer = folder / "a.json";
  write({{"progress", 0.5}}, answer);
  EXPECT_EQ(base::readFile(answer), R"({"progress":0.5})");
  // The second write replaces the whole file, and passing false leaves the form of the bytes the
  // same: no spaces and no newline at the end.
  write({{"fault", "x"}}, answer, false);
  EXPECT_EQ(base::readFile(answer), R"({"fault":"x"})");
  // The partial name must be gone after both writes.
  EXPECT_EQ(server_test::namesIn(folder.path()), std::vector<std::string>{"a.json"});
}

TEST(JsonFile, NeverFollowsWhatLiesAtThePartialName) {
  TempFolder folder;
  const std::string victim = folder / "victim.txt";
  base::replaceFile(victim, "keep me");
  // Opening the partial name for writing without care would go through this link and overwrite the
  // victim.
  ASSERT_EQ(::symlink(victim.c_str(), (folder / "a.json.partial").c_str()), 0);
  write({{"ms", 1}}, folder / "a.json");
  EXPECT_EQ(base::readFile(victim), "keep me");
  EXPECT_EQ(base::readFile(folder / "a.json"), R"({"ms":1})");
  // symlink_status looks at the name itself and not at what it points to, so a link left behind
  // would be found even if its target were gone.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder / "a.json.partial")));
}

TEST(JsonFile, AFileWrittenNewerThanATimeIsWrittenAfterIt) {
  TempFolder folder;
  const std::string answer = folder / "a.json";
  // A time the clock has not reached: the write moves the file's time past it.
  const timespec later = {::time(nullptr) + 1000, 999999999};
  write({{"a", 1}}, answer, true, &later);
  ASSERT_EQ(::symlink(answer.c_str(), (folder / "link.json").c_str()), 0);
  ASSERT_TRUE(base::makeFolders(folder / "folder.json"));
  // The link and the folder fail even against time zero, so it is their kind and not their age
  // that rules them out. A missing file gives false as well.
  const struct {
    std::string path;
    timespec time;
    bool after;
  } cases[] = {
      {answer, later, true},
      {answer, {later.tv_sec + 1, 0}, false},
      {folder / "link.json", {0, 0}, false},
      {folder / "folder.json", {0, 0}, false},
      {folder / "missing.json", {0, 0}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(writtenAfter(c.path, c.time), c.after) << c.path << " " << c.time.tv_sec << "." << c.time.tv_nsec;
}

TEST(JsonFile, FailuresAreSilentAndLeaveNoPartial) {
  TempFolder folder;
  ASSERT_TRUE(base::makeFolders(folder / "taken.json"));  // the target is a folder: the rename fails
  write({{"a", 1}}, folder / "taken.json");
  // The missing parent is not created on the way, as the listing below shows. That listing is the
  // only sign of how these two writes ended.
  write({{"a", 1}}, folder / "missing/x.json");  // no such folder
  EXPECT_EQ(server_test::namesIn(folder.path()), std::vector<std::string>{"taken.json"});
}

}  // namespace
