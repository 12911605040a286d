// The special, speaker and language ids a generation feeds the model. A
// converted checkpoint carries its own in the model folders' model.json
// configs (the code decoder's "codec_ids", "speakers", "languages",
// "dialects", "vocabulary"; the text projector's "text_ids"); every id a
// config does not name keeps the fixed value of Qwen3TTSConstants and the
// voice and language tables, so repositories without them work unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/Json.h"
#include "speech/generation/Qwen3Speaker.h"

namespace speech {

struct Qwen3ModelIds {
  int32_t codecPad, codecBos, codecEos, codecThink, codecThinkBos, codecThinkEos;
  int32_t textPad, textBos, textEos;
  int32_t codecVocabulary;                   // the code decoder's logits; the top 1024 ids are never codes
  std::map<std::string, int32_t> speakers;   // voice id ("ono-anna") -> codec id
  std::map<std::string, int32_t> languages;  // language ("chinese") -> codec id
  std::map<std::string, int32_t> dialects;   // voice id -> its dialect's language id

  // The fixed ids of the published model.
  static const Qwen3ModelIds& fixed();
  // The configs' ids over the fixed ones.
  static Qwen3ModelIds fromConfigs(const base::Json& codeDecoderConfig, const base::Json& textProjectorConfig);
  // The same from two model folders' model.json; a file that cannot be read
  // or parsed gives the fixed ids (loading the model reports it).
  static Qwen3ModelIds fromModelFolders(const std::string& codeDecoder, const std::string& textProjector);

  int32_t speakerId(Qwen3Speaker speaker) const;
  // A dialect voice speaking Chinese takes its dialect's id, as the model
  // was trained; every other pair the language's own.
  int32_t languageId(Qwen3Speaker speaker, Qwen3Language language) const;
  // The first-codebook ids sampling never chooses, sorted: the top 1024 but
  // end of speech, and end of speech too with `endOfSpeechToo`.
  std::vector<int32_t> suppressedIds(bool endOfSpeechToo) const;
};

}  // namespace speech
