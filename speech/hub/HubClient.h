// A client for the model hub: lists a repository's files at a revision and
// downloads the ones matching glob patterns into a local copy.
//
// Local layout: a repository of id "owner/name" is kept in
//   <downloadBase>/models/owner/name/<repository-relative path>
// Every file is written under a temporary name in
// <downloadBase>/models/.incomplete/ and renamed into place only once it is
// complete and its size (and SHA-256, where the hub gives one) match the
// listing, so an interrupted or corrupt transfer never leaves a file that
// looks complete. A file already present with the listed size is not fetched
// again. The temporary names are fixed per file, so a transfer cut short
// (even by a kill) is found again and resumed; and a snapshot leaves a mark
// there until its last file is in place (snapshotUnfinished).
//
// Hub routes used (the Hugging Face hub's):
//   GET <endpoint>/api/models/<repo>/tree/<revision>?recursive=true
//       a JSON array of {"type", "path", "size", "lfs": {"oid", "size"}},
//       continued on further pages named by a `Link: <...>; rel="next"` header;
//   GET <endpoint>/<repo>/resolve/<revision>/<path>
//       the file's bytes (redirects followed).
// The access token is sent only as an "Authorization: Bearer" header, only to
// the endpoint's own host, and never appears in errors or logs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speech/hub/Errors.h"

namespace ferrule {

// How far a download has come, in bytes of the files still to fetch.
struct HubProgress {
  int64_t completedUnitCount = 0;
  int64_t totalUnitCount = 0;
  // 0 to 1; 1 when there is nothing to fetch.
  double fractionCompleted() const;
};
using HubProgressHandler = std::function<void(const HubProgress&)>;

// Any failure of the hub client: the description says what failed (HTTP
// status and URL, the transfer error, or the local file problem).
class HubError : public speech::Error {
 public:
  explicit HubError(const std::string& description) : Error("hubError", description, description) {}
};

// One remote file of a listing.
struct HubFile {
  std::string path;                   // repository-relative, checked to stay inside the repository
  std::optional<int64_t> size;        // bytes, when the hub says
  std::optional<std::string> sha256;  // lower-case hex, when the hub says (large files)
};

// Reads one page of a file listing (the hub's JSON array of entries), the
// answer to `url`, and appends its files to `files`. Throws HubError for a
// page that is not a listing or names a path outside the repository `repo`.
void readListingPage(std::string_view body, const std::string& url, const std::string& repo,
                     std::vector<HubFile>& files);

// The next page's URL in a listing's Link header (its rel="next" target).
std::optional<std::string> nextListingPage(const std::string& link);

struct HubClientOptions {
  std::optional<std::string> downloadBase;  // none: defaultDownloadBase()
  std::optional<std::string> token;
  std::optional<std::string> endpoint;      // none: defaultEndpoint()
  bool useBackgroundSession = false;        // accepted; transfers always run in the caller's thread
  std::optional<bool> offline;              // true: answer from the local copy only
  long connectTimeoutSeconds = 30;
  long stallTimeoutSeconds = 60;            // a transfer that moves no byte this long fails
};

class HubClient {
 public:
  explicit HubClient(HubClientOptions options = {});

  // $HF_ENDPOINT when set and not empty, else "https://huggingface.co";
  // without a trailing "/".
  static std::string defaultEndpoint();
  // $HF_HOME, else $XDG_CACHE_HOME/huggingface, else ~/.cache/huggingface.
  static std::string defaultDownloadBase();

  const std::string& downloadBase() const { return downloadBase_; }
  const std::string& endpoint() const { return endpoint_; }
  bool offline() const { return options_.offline.value_or(false); }

  // <downloadBase>/models/<repo>. Throws HubError for a repository id that is
  // not one or more plain names joined by "/".
  std::string localRepoLocation(const std::string& repo) const;

  // Every file of the repository at `revision`. Offline: the files of the
  // local copy. Throws HubError.
  std::vector<HubFile> listFiles(const std::string& repo, const std::string& revision) const;

  // The repository-relative paths selected by any of `patterns` (Glob.h).
  std::vector<std::string> listFilenames(const std::string& repo, const std::string& revision,
                                         const std::vector<std::string>& patterns) const;

  // Downloads every selected file that is missing locally and returns the
  // local repository folder. `progress` (may be empty) sees the fraction of
  // bytes fetched so far, from 0 to 1. Offline: returns the local folder if it
  // exists, without any request. Throws HubError; files already complete
  // stay, and so do the bytes of a file cut short whose SHA-256 the listing
  // gives: the next snapshot asks for the rest only (an HTTP range; a hub
  // that sends the whole file instead is fine too).
  std::string snapshot(const std::string& repo, const std::string& revision, const std::vector<std::string>& patterns,
                       const HubProgressHandler& progress = {}) const;

  // Whether a snapshot of `repo` started and has not finished (it failed, or
  // its process was killed): the local copy then lacks files, whatever its
  // folders hold, and the next snapshot completes it.
  bool snapshotUnfinished(const std::string& repo) const;

 private:
  HubClientOptions options_;
  std::string downloadBase_;
  std::string endpoint_;
};

}  // namespace ferrule
