// Where speechd keeps its files, and the fixed values of the server.
//
//   <home>/Library/Application Support/app.tarnwell.say/   SAY
//     qwen/                                                 ROOT
//       server.json
//       requests/<id>.json                                  written by clients
//       answers/<id>.json, answers/<id>.progress.json       written by the server
//       audio/<id>.wav                                      WAV files without an "out"
//     models/                                               the model download base
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "speech/generation/Qwen3TTSConstants.h"

namespace speech {

inline constexpr std::string_view REPOSITORY = Qwen3TTSConstants::defaultModelRepo;
inline constexpr std::string_view VERSION = Qwen3TTSConstants::defaultVersionDir;
inline constexpr std::string_view DEFAULT_VOICE = "serena";

// The six component folders of the repository, in the order they are checked.
inline constexpr std::array<std::string_view, 6> PARTS = {
    "code_decoder", "code_embedder", "multi_code_decoder", "multi_code_embedder", "speech_decoder", "text_projector"};

inline constexpr double DEFAULT_IDLE_EXIT_SECONDS = 300.0;
// The idle check runs this often; the first check comes this long after start.
inline constexpr double IDLE_CHECK_SECONDS = 30.0;

struct ServerFolders {
  std::string home;
  std::string say;
  std::string root;
  std::string requests;
  std::string answers;
  std::string audio;
  std::string models;

  explicit ServerFolders(const std::string& home);
  // The folders of the current user ($HOME).
  static ServerFolders ofCurrentUser();

  std::string serverFile() const;                          // ROOT/server.json
  std::string requestFile(const std::string& id) const;    // REQUESTS/<id>.json
  std::string answerFile(const std::string& id) const;     // ANSWERS/<id>.json
  std::string progressFile(const std::string& id) const;   // ANSWERS/<id>.progress.json
  std::string defaultWavFile(const std::string& id) const; // AUDIO/<id>.wav
  // MODELS/models/<REPOSITORY>: the hub client's copy of the repository.
  std::string repositoryCopy() const;
};

}  // namespace speech
