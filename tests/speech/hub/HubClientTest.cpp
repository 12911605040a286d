/*
 * Exercises the download client against a local HTTP hub, with the hub's files and the client's
 * download folder both under one temporary root. The fixture fills the hub with five files. A test
 * may then make the hub fail, slow down or redirect, and afterwards compares the files in place,
 * the leftovers of unfinished downloads and the requests the hub recorded. Since requests are
 * counted, several tests clear the record before the step they measure. Glob matching, which
 * selects the files to fetch, is checked first on its own.
 */
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Files.h"
#include "speech/hub/Glob.h"
#include "speech/hub/HubClient.h"
#include "tests/speech/hub/LocalHub.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Wait.h"

namespace {

using ferrule::HubClient;
using ferrule::HubClientOptions;
using ferrule::HubError;
using testing_support::LocalHub;
using test_support::TempFolder;

TEST(Glob, Matching) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;    // globMatch
    bool selects;  // globSelects (a matched folder takes its contents)
  };
  const Case cases[] = {
      {"qwen3_tts/**", "qwen3_tts/a/b/c.bin", true, true},
      {"qwen3_tts/**", "qwen3_tts", false, false},
      {"qwen3_tts/**", "other/qwen3_tts/x", false, false},
      {"a/*/c", "a/b/c", true, true},
      {"a/*/c", "a/b/x/c", false, false},
      {"a/**/c", "a/b/x/c", true, true},
      {"a/**/c", "a/c", true, true},
      {"*.json", "config.json", true, true},
      {"*.json", "sub/config.json", false, false},
      {"**/*.json", "sub/deeper/config.json", true, true},
      {"**/*.json", "config.json", true, true},
      {"name/v1/W8/*", "name/v1/W8/X.mlmodelc/model.json", false, true},
      {"name/*/*/*", "name/v1/W8/X.mlmodelc", true, true},
      {"file?.txt", "file1.txt", true, true},
      {"file?.txt", "file/.txt", false, false},
      {"[ab]x", "bx", true, true},
      {"[!ab]x", "bx", false, false},
      {"[a-c]x", "cx", true, true},
      {"[a-c]x", "dx", false, false},
      {"\\*x", "*x", true, true},
      {"\\*x", "ax", false, false},
      {"[x", "[x", true, true},
      {"", "", true, true},
      {"", "a", false, false},
      // Many stars: each pair of positions is tried once, not every way of
      // splitting the path among the stars.
      {"*a*a*a*a*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false, false},
      {"*a*a*a*a*a*a*a*a*a*a*a*a*", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", true, true},
      {"**a**a**a**a**a**a**a**a**a**a**b", "a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ferrule::globMatch(c.pattern, c.path), c.match) << c.pattern << " ~ " << c.path;
    EXPECT_EQ(ferrule::globSelects(c.pattern, c.path), c.selects) << c.pattern << " ~ " << c.path;
  }
  EXPECT_TRUE(ferrule::globSelectsAny({"x/*", "qwen3_tts/**"}, "qwen3_tts/a"));
  // An empty pattern list selects nothing rather than everything.
  EXPECT_FALSE(ferrule::globSelectsAny({}, "qwen3_tts/a"));
}

class HubClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_root = root / "hub";
    big = std::string(5000, '\0');
    // The letters repeat every 23 bytes, so a download joined at a wrong offset is likely to show
    // as wrong content. Offset 2500, for one, has 2500 % 23 = 16, the letter q.
    for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 23);
    root.write("hub/acme/voices/qwen3_tts/a/v/W/A.mlmodelc/model.json", "{\"small\": true}");
    root.write("hub/acme/voices/qwen3_tts/a/v/W/A.mlmodelc/weight.bin", big);
    root.write("hub/acme/voices/qwen3_tts/b/v/W/B.mlmodelc/weight.bin", big + "b");
    root.write("hub/acme/voices/README.md", "hello");
    root.write("hub/acme/voices/other/file.bin", "other");
    hub = std::make_unique<LocalHub>(hub_root);
  }

  // Each call builds a new client over the same download folder, so what one leaves behind is
  // found by the next. A low stall limit lets a test reach the timeout quickly.
  HubClient client(std::optional<std::string> token = std::nullopt, std::optional<bool> offline = std::nullopt,
                   long stall = 60) {
    HubClientOptions options;
    options.downloadBase = root / "base";
    options.endpoint = hub->endpoint();
    options.token = token;
    options.offline = offline;
    options.stallTimeoutSeconds = stall;
    return HubClient(options);
  }

  std::string local(const std::string& relative) { return root / ("base/models/acme/voices/" + relative); }

  // Files left in the temporary download folder.
  std::vector<std::string> leftovers() {
    // With an error code, a folder that does not exist yields no names instead of an exception.
    std::error_code error;
    std::vector<std::string> names;
    for (auto it = std::filesystem::directory_iterator(root / "base/models/.incomplete", error);
         !error && it != std::filesystem::directory_iterator(); ++it)
      names.push_back(it->path().filename().string());
    // Directory order is unspecified; once sorted, the tests expect a part at the front and the
    // snapshot's mark at the back.
    std::sort(names.begin(), names.end());
    return names;
  }
  // The mark of a snapshot of acme/voices that has not finished, and a part.
  const std::string mark = "acme%2Fvoices.snapshot";
  static bool isPart(const std::string& name) { return name.rfind("acme%2Fvoices.", 0) == 0 && name.ends_with(".part"); }

  // Declared first and so destroyed last, after the hub that serves files from it.
  TempFolder root;
  std::string hub_root;
  std::string big;
  std::unique_ptr<LocalHub> hub;
};

// A snapshot lists the repository and then fetches what is missing or has the wrong size; the
// request counts below follow from that.
TEST_F(HubClientTest, SnapshotFetchesTheMatchingFilesOnce) {
  std::vector<double> fractions;
  auto hubClient = client("hf_secret");
  std::string folder = hubClient.snapshot("acme/voices", "main", {"qwen3_tts/**", "README.md"},
                                          [&](const ferrule::HubProgress& p) { fractions.push_back(p.fractionCompleted()); });
  EXPECT_EQ(folder, root / "base/models/acme/voices");
  EXPECT_EQ(base::readFile(local("qwen3_tts/a/v/W/A.mlmodelc/weight.bin")), big);
  EXPECT_EQ(base::readFile(local("qwen3_tts/a/v/W/A.mlmodelc/model.json")), "{\"small\": true}");
  EXPECT_EQ(base::readFile(local("qwen3_tts/b/v/W/B.mlmodelc/weight.bin")), big + "b");
  EXPECT_EQ(base::readFile(local("README.md")), "hello");
  EXPECT_FALSE(base::fileExists(local("other/file.bin")));
  EXPECT_TRUE(leftovers().empty());
  EXPECT_FALSE(hubClient.snapshotUnfinished("acme/voices"));

  ASSERT_GE(fractions.size(), 2u);
  EXPECT_EQ(fractions.front(), 0.0);
  EXPECT_EQ(fractions.back(), 1.0);
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));

  auto requests = hub->requests();
  ASSERT_EQ(requests.size(), 5u);  // one listing, four files
  EXPECT_EQ(requests[0].target, "/api/models/acme/voices/tree/main?recursive=true");
  for (const auto& request : requests) EXPECT_EQ(request.authorization, "Bearer hf_secret") << request.target;

  // Complete local copy: only the listing is asked for again.
  hub->clearRequests();
  hubClient.snapshot("acme/voices", "main", {"qwen3_tts/**"});
  ASSERT_EQ(hub->requests().size(), 1u);

  // A local file of the wrong size counts as missing.
  base::replaceFile(local("README.md"), "hel");
  hub->clearRequests();
  hubClient.snapshot("acme/voices", "main", {"README.md"});
  EXPECT_EQ(hub->requests().size(), 2u);
  EXPECT_EQ(base::readFile(local("README.md")), "hello");
}

// With two entries to a page the client has to go on to later pages; reading only the first would
// return too few names.
TEST_F(HubClientTest, ListingFollowsPagesAndMatchesPatterns) {
  hub->setPageSize(2);
  auto names = client().listFilenames("acme/voices", "main", {"qwen3_tts/*/v/W/*", "other/**"});
  std::sort(names.begin(), names.end());
  const std::vector<std::string> expected = {"other/file.bin", "qwen3_tts/a/v/W/A.mlmodelc/model.json",
                                             "qwen3_tts/a/v/W/A.mlmodelc/weight.bin",
                                             "qwen3_tts/b/v/W/B.mlmodelc/weight.bin"};
  EXPECT_EQ(names, expected);
  EXPECT_GT(hub->requests().size(), 3u);
  for (const auto& request : hub->requests()) EXPECT_EQ(request.authorization, "");
}

// What stays after a failure depends on whether the received bytes are of use. A cut or stalled
// body is a good beginning and is kept as a part. A body with the wrong hash is dropped, since
// resuming it would keep the wrong bytes. An HTTP error brings none of the file.
TEST_F(HubClientTest, FailedTransfersLeaveNoFileInPlace) {
  struct Case {
    LocalHub::Failure failure;
    long stall;
    std::string expected;  // part of the error's description
    bool partKept;         // the bytes that came stay, to resume from
  };
  const std::string url = hub->endpoint() + "/acme/voices/resolve/main/qwen3_tts/b/v/W/B.mlmodelc/weight.bin";
  const Case cases[] = {
      {LocalHub::Failure::cutBody, 60, "Transfer from " + url + " failed: ", true},
      {LocalHub::Failure::corrupt, 60, "Download of " + url + " is corrupt: its SHA-256 does not match the listing",
       false},
      {LocalHub::Failure::serverError, 60, "HTTP 500 from " + url + ": Internal Error", false},
      {LocalHub::Failure::notFound, 60, "HTTP 404 from " + url + ": Entry not found", false},
      {LocalHub::Failure::slow, 1, "Transfer from " + url + " failed: no data received for 1 seconds", true},
  };
  hub->slowSeconds = 2.5;
  for (const Case& c : cases) {
    // Files or parts from the case before would change what is fetched, so each case starts
    // without a download folder.
    std::filesystem::remove_all(root / "base");
    hub->clearFailures();
    hub->fail("B.mlmodelc/weight.bin", c.failure);
    try {
      client(std::nullopt, std::nullopt, c.stall).snapshot("acme/voices", "main", {"qwen3_tts/**"});
      ADD_FAILURE() << "no error for failure " << int(c.failure);
    } catch (const HubError& error) {
      EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos) << error.what();
    }
    EXPECT_FALSE(base::fileExists(local("qwen3_tts/b/v/W/B.mlmodelc/weight.bin"))) << int(c.failure);
    EXPECT_EQ(base::readFile(local("qwen3_tts/a/v/W/A.mlmodelc/weight.bin")), big);  // earlier file kept
    std::vector<std::string> left = leftovers();
    // Two names are a part and the mark; one is the mark alone, which stays after each of these
    // failures.
    ASSERT_EQ(left.size(), c.partKept ? 2u : 1u) << int(c.failure);
    EXPECT_EQ(left.back(), mark);  // the copy is not complete
    if (c.partKept) EXPECT_TRUE(isPart(left.front())) << left.front();
  }
}

// The second snapshot asks only for the bytes after those it kept. If the hub answers with the
// whole file instead, the client has to start the file again: appending would give 2500 + 5001 =
// 7501 bytes instead of 5001.
TEST_F(HubClientTest, ACutTransferResumesWhereItStopped) {
  const std::string file = "qwen3_tts/b/v/W/B.mlmodelc/weight.bin";
  for (bool ignoresRanges : {false, true}) {
    SCOPED_TRACE(ignoresRanges ? "the hub ignores ranges" : "the hub honours ranges");
    std::filesystem::remove_all(root / "base");
    hub->ignoresRanges = ignoresRanges;
    hub->clearFailures();
    hub->fail("B.mlmodelc/weight.bin", LocalHub::Failure::cutBody, 1);
    auto hubClient = client();
    EXPECT_THROW(hubClient.snapshot("acme/voices", "main", {"qwen3_tts/**"}), HubError);
    EXPECT_TRUE(hubClient.snapshotUnfinished("acme/voices"));
    EXPECT_FALSE(base::fileExists(local(file)));

    hub->clearRequests();
    std::vector<double> fractions;
    hubClient.snapshot("acme/voices", "main", {"qwen3_tts/**"},
                       [&](const ferrule::HubProgress& p) { fractions.push_back(p.fractionCompleted()); });
    EXPECT_EQ(base::readFile(local(file)), big + "b");
    EXPECT_FALSE(hubClient.snapshotUnfinished("acme/voices"));
    EXPECT_TRUE(leftovers().empty());
    auto requests = hub->requests();
    ASSERT_EQ(requests.size(), 2u);  // the listing, then the one missing file
    // The file's 5001 bytes and the 5000 of big have the same half in integer division, so the
    // part holds 2500 bytes and the range is bytes=2500-.
    EXPECT_EQ(requests[1].range, "bytes=" + std::to_string(big.size() / 2) + "-");
    // The bytes kept count as done at once when the hub sends only the rest.
    ASSERT_GE(fractions.size(), 2u);
    // Even when the file starts over, reported progress must not go backwards.
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_EQ(fractions.back(), 1.0);
  }
  hub->ignoresRanges = false;
}

// Old and new contents are both 5001 bytes long, so the size cannot reveal the change. An empty
// range shows that the new file was asked for from its first byte, and the empty leftovers show
// that the old part is gone.
TEST_F(HubClientTest, PartsOfFilesThatChangedAreNotResumed) {
  hub->fail("B.mlmodelc/weight.bin", LocalHub::Failure::cutBody, 1);
  EXPECT_THROW(client().snapshot("acme/voices", "main", {"qwen3_tts/**"}), HubError);
  ASSERT_EQ(leftovers().size(), 2u);
  // The hub's file changes meanwhile: its part is someone else's now.
  root.write("hub/acme/voices/qwen3_tts/b/v/W/B.mlmodelc/weight.bin", "c" + big);
  hub->clearRequests();
  client().snapshot("acme/voices", "main", {"qwen3_tts/**"});
  EXPECT_EQ(base::readFile(local("qwen3_tts/b/v/W/B.mlmodelc/weight.bin")), "c" + big);
  EXPECT_EQ(hub->requests().back().range, "");
  EXPECT_TRUE(leftovers().empty());
}

// Two clients take the same snapshot at once. The later one has to look at the folder after its
// wait, else it would fetch files that the first has meanwhile put in place.
TEST_F(HubClientTest, ASnapshotThatWaitedForAnotherFetchesNothingAgain) {
  hub->bytesPerSecond = 20000;  // the first snapshot takes about half a second
  bool firstFailed = false;
  std::thread first([&] {
    // An exception leaving the thread would end the whole process, so it is turned into a flag
    // that is read after join.
    try {
      client().snapshot("acme/voices", "main", {"qwen3_tts/**"});
    } catch (const HubError&) {
      firstFailed = true;
    }
  });
  // The second starts while the first is fetching, and waits for it.
  EXPECT_TRUE(test_support::waitUntil([&] { return hub->requests().size() >= 2; }));
  client().snapshot("acme/voices", "main", {"qwen3_tts/**"});
  first.join();
  EXPECT_FALSE(firstFailed);

  std::map<std::string, int> fetches;
  for (const auto& request : hub->requests())
    if (request.target.find("/resolve/") != std::string::npos) fetches[request.target]++;
  EXPECT_EQ(fetches.size(), 3u);
  for (const auto& [target, times] : fetches) EXPECT_EQ(times, 1) << target;
  EXPECT_EQ(base::readFile(local("qwen3_tts/b/v/W/B.mlmodelc/weight.bin")), big + "b");
  EXPECT_TRUE(leftovers().empty());
}

// The limit applies to a pause without data and not to the whole transfer: 0.3 seconds are well
// within 60.
TEST_F(HubClientTest, SlowTransferWithinTheStallLimitCompletes) {
  hub->slowSeconds = 0.3;
  hub->fail("A.mlmodelc/weight.bin", LocalHub::Failure::slow);
  client().snapshot("acme/voices", "main", {"qwen3_tts/a/**"});
  EXPECT_EQ(base::readFile(local("qwen3_tts/a/v/W/A.mlmodelc/weight.bin")), big);
}

TEST_F(HubClientTest, HubErrorsNameStatusAndURL) {
  try {
    client().listFilenames("acme/voices", "dev", {"**"});
    FAIL();
  } catch (const HubError& error) {
    EXPECT_EQ(std::string(error.what()),
              "HTTP 404 from " + hub->endpoint() + "/api/models/acme/voices/tree/dev?recursive=true: Revision not found");
  }
  try {
    client().listFilenames("acme/missing", "main", {"**"});
    FAIL();
  } catch (const HubError& error) {
    EXPECT_NE(std::string(error.what()).find("HTTP 404 from "), std::string::npos);
    EXPECT_NE(std::string(error.what()).find("Repository not found"), std::string::npos);
  }
  // A listing that cannot be parsed has to arrive as a HubError too, not as some exception of the
  // parser.
  hub->fail("/tree/", LocalHub::Failure::garbage);
  EXPECT_THROW(client().listFilenames("acme/voices", "main", {"**"}), HubError);

  HubClientOptions options;
  options.downloadBase = root / "base";
  // Nothing is expected to listen on this port, so the connection fails and the error speaks of a
  // transfer instead of a status.
  options.endpoint = "http://127.0.0.1:1";
  try {
    HubClient(options).snapshot("acme/voices", "main", {"**"});
    FAIL();
  } catch (const HubError& error) {
    EXPECT_EQ(std::string(error.what()).rfind("Transfer from http://127.0.0.1:1/api/models/acme/voices/tree/main", 0),
              0u)
        << error.what();
  }
}

// One bad path refuses the whole listing: the pattern also selects the good files, yet the listing
// is the only request the hub sees. Empty, dot and dot-dot components, a leading slash and
// backslashes are among the forms refused.
TEST_F(HubClientTest, ListingPathsMayNotLeaveTheRepository) {
  for (const char* hostile : {"../escape.bin", "/etc/passwd", "qwen3_tts/../../escape.bin", "qwen3_tts//x",
                              "qwen3_tts/./x", "a\\..\\b"}) {
    LocalHub evil(hub_root);
    evil.addListingEntry({{"type", "file"}, {"path", hostile}, {"size", 3}});
    HubClientOptions options;
    options.downloadBase = root / "base";
    options.endpoint = evil.endpoint();
    try {
      HubClient(options).snapshot("acme/voices", "main", {"**"});
      ADD_FAILURE() << hostile;
    } catch (const HubError& error) {
      EXPECT_NE(std::string(error.what()).find("Refusing the path"), std::string::npos) << error.what();
    }
    // Nothing was fetched at all.
    EXPECT_EQ(evil.requests().size(), 1u) << hostile;
  }
  EXPECT_FALSE(base::fileExists(root / "base/models/escape.bin"));
  EXPECT_THROW(client().localRepoLocation("../x"), HubError);
  EXPECT_THROW(client().localRepoLocation("/abs/x"), HubError);
  EXPECT_THROW(client().localRepoLocation("acme/../../x"), HubError);
  EXPECT_EQ(client().localRepoLocation("acme/voices"), root / "base/models/acme/voices");
}

TEST_F(HubClientTest, TokenIsNotSentToAnotherHostAfterARedirect) {
  hub->fail("A.mlmodelc/weight.bin", LocalHub::Failure::redirect);
  client("hf_secret").snapshot("acme/voices", "main", {"qwen3_tts/a/**"});
  EXPECT_EQ(base::readFile(local("qwen3_tts/a/v/W/A.mlmodelc/weight.bin")), big);
  // Without this flag the test would pass even if no redirect had been followed.
  bool sawCdn = false;
  for (const auto& request : hub->requests()) {
    if (request.target.rfind("/cdn/", 0) == 0) {
      sawCdn = true;
      EXPECT_EQ(request.authorization, "");
    } else {
      EXPECT_EQ(request.authorization, "Bearer hf_secret");
    }
  }
  EXPECT_TRUE(sawCdn);
}

// Offline without a local copy is an error. With one, the folder is returned even if it holds only
// part of the repository, and names come from the disk, so the hub sees no request.
TEST_F(HubClientTest, OfflineModeAnswersFromTheLocalCopy) {
  EXPECT_THROW(client(std::nullopt, true).snapshot("acme/voices", "main", {"**"}), HubError);
  client().snapshot("acme/voices", "main", {"qwen3_tts/a/**"});
  hub->clearRequests();
  auto offline = client(std::nullopt, true);
  EXPECT_EQ(offline.snapshot("acme/voices", "main", {"**"}), root / "base/models/acme/voices");
  auto names = offline.listFilenames("acme/voices", "main", {"qwen3_tts/**"});
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"qwen3_tts/a/v/W/A.mlmodelc/model.json",
                                              "qwen3_tts/a/v/W/A.mlmodelc/weight.bin"}));
  EXPECT_TRUE(hub->requests().empty());
}

// The limit of 4096 bytes lets model.json through and stops the 5000 bytes of weight.bin partway.
TEST_F(HubClientTest, AFullDiskFailsCleanly) {
  // The file-size limit stands in for a full disk: writes beyond it fail.
  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  // The signal sent for exceeding the limit ends the process by default; when it is ignored, the
  // write fails with an error that the client can report.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  // The hard limit is kept, as an unprivileged process could not raise it again.
  struct rlimit small = {4096, old.rlim_max};
  setrlimit(RLIMIT_FSIZE, &small);
  std::string message;
  try {
    client().snapshot("acme/voices", "main", {"qwen3_tts/a/**"});
  } catch (const HubError& error) {
    message = error.what();
  }
  // The limit holds for the whole process, so it is lifted before the checks, whose output may
  // itself go to a file.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(message.rfind("Could not write qwen3_tts/a/v/W/A.mlmodelc/weight.bin of acme/voices: ", 0), 0u)
      << message;
  EXPECT_FALSE(base::fileExists(local("qwen3_tts/a/v/W/A.mlmodelc/weight.bin")));
  EXPECT_EQ(leftovers(), std::vector<std::string>{mark});  // no part keeps the disk full
}

}  // namespace
