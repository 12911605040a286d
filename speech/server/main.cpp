// speechd: the file-drop speech server. See Server.h for the request folder
// protocol and README.md for the files it reads and writes.
#include <csignal>
#include <string>
#include <vector>

#include "base/Loop.h"
#include "speech/server/CommandLine.h"
#include "speech/server/Engine.h"
#include "speech/server/Server.h"
#include "speech/server/ServerLog.h"
#include "speech/server/SonorantEngine.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> arguments(argv + 1, argv + argc);

  speech::ServerSettings settings;
  settings.idleExitSeconds = speech::idleExitSeconds(arguments);
  const speech::ServerFolders folders = speech::ServerFolders::ofCurrentUser();

  speech::Engine engine(folders, speech::log, speech::openSonorant, speech::modelFolder(arguments));
  base::Loop& loop = base::Loop::main();
  speech::Server server(loop, folders, settings, engine);
  std::string error;
  if (!server.start(&error)) {
    speech::log("klasör oluşturulamadı: " + error);
    return 1;
  }
  loop.run();
  return 0;
}
