/*
 * Derives every path the server uses from one home folder. The folder paths are joined once at
 * construction and the per-request file names on demand from an id; nothing here touches the disk.
 */
#include "speech/server/ServerFolders.h"

#include "base/Files.h"

namespace speech {

using base::joinPath;

// Members are initialized in declared order, so say and root must stay declared ahead of the paths
// built from them.
ServerFolders::ServerFolders(const std::string& home)
    : home(home),
      say(joinPath(home, "Library/Application Support/app.tarnwell.say")),
      root(joinPath(say, "qwen")),
      requests(joinPath(root, "requests")),
      answers(joinPath(root, "answers")),
      audio(joinPath(root, "audio")),
      models(joinPath(say, "models")) {}

ServerFolders ServerFolders::ofCurrentUser() { return ServerFolders(base::homeFolder()); }

std::string ServerFolders::serverFile() const { return joinPath(root, "server.json"); }
std::string ServerFolders::requestFile(const std::string& id) const { return joinPath(requests, id + ".json"); }
std::string ServerFolders::answerFile(const std::string& id) const { return joinPath(answers, id + ".json"); }
std::string ServerFolders::progressFile(const std::string& id) const {
  return joinPath(answers, id + ".progress.json");
}
std::string ServerFolders::defaultWavFile(const std::string& id) const { return joinPath(audio, id + ".wav"); }
// The folder name models occurs twice in this path, once from the download base and once below it.
std::string ServerFolders::repositoryCopy() const {
  return joinPath(joinPath(models, "models"), std::string(REPOSITORY));
}

}  // namespace speech
