/*
 * Settles which numeric ids a generation feeds the model by laying the ids found in two JSON
 * configs over a built-in set. The built-in set is made once and shared; loading copies it, then
 * overwrites just what a config supplies. The lookups turn a voice or language into its id, and
 * fall back to the built-in tables when the maps lack an entry.
 */
#include "speech/generation/Qwen3ModelIds.h"

#include <algorithm>

#include "base/Files.h"
#include "speech/generation/Qwen3TTSConstants.h"

namespace speech {

namespace C = Qwen3TTSConstants;

namespace {

void readId(const base::Json& object, const char* key, int32_t& id) {
  if (auto value = base::integerMember(object, key)) id = int32_t(*value);
}

// Merges into the map: a config that lists one voice changes that entry and leaves the others.
// Values that are not integers are skipped.
void readIds(const base::Json& config, const char* key, std::map<std::string, int32_t>& ids) {
  const base::Json* object = base::objectMember(config, key);
  if (!object) return;
  for (const auto& [name, value] : object->items())
    if (value.is_number_integer()) ids[name] = value.get<int32_t>();
}

base::Json configOf(const std::string& folder) {
  auto text = base::readFile(base::joinPath(folder, "model.json"));
  auto json = text ? base::parseJsonObject(*text) : std::nullopt;
  const base::Json* config = json ? base::objectMember(*json, "config") : nullptr;
  // Returns a copy, because config points into json, which ends with this call. Failure at any
  // stage gives an empty object, which overrides no id.
  return config ? *config : base::Json::object();
}

}  // namespace

const Qwen3ModelIds& Qwen3ModelIds::fixed() {
  static const Qwen3ModelIds ids = [] {
    // The values are positional and must follow the member order of Qwen3ModelIds; the first ten
    // share one type, so a swap would still compile.
    Qwen3ModelIds fixed{C::codecPAD,
                        C::codecBOS,
                        C::codecEOS,
                        C::codecThink,
                        C::codecThinkBos,
                        C::codecThinkEos,
                        C::textPAD,
                        C::textBOS,
                        C::textEOS,
                        3072,
                        {},
                        {},
                        {}};
    for (Qwen3Speaker speaker : allQwen3Speakers) fixed.speakers[std::string(rawValue(speaker))] = tokenID(speaker);
    for (Qwen3Language language : allQwen3Languages)
      fixed.languages[std::string(rawValue(language))] = tokenID(language);
    return fixed;
  }();
  return ids;
}

Qwen3ModelIds Qwen3ModelIds::fromConfigs(const base::Json& codeDecoderConfig, const base::Json& textProjectorConfig) {
  Qwen3ModelIds ids = fixed();
  if (const base::Json* codec = base::objectMember(codeDecoderConfig, "codec_ids")) {
    readId(*codec, "pad", ids.codecPad);
    readId(*codec, "bos", ids.codecBos);
    readId(*codec, "eos", ids.codecEos);
    readId(*codec, "think", ids.codecThink);
    readId(*codec, "think_bos", ids.codecThinkBos);
    readId(*codec, "think_eos", ids.codecThinkEos);
  }
  readId(codeDecoderConfig, "vocabulary", ids.codecVocabulary);
  readIds(codeDecoderConfig, "speakers", ids.speakers);
  readIds(codeDecoderConfig, "languages", ids.languages);
  readIds(codeDecoderConfig, "dialects", ids.dialects);
  if (const base::Json* text = base::objectMember(textProjectorConfig, "text_ids")) {
    readId(*text, "pad", ids.textPad);
    readId(*text, "bos", ids.textBos);
    readId(*text, "eos", ids.textEos);
  }
  return ids;
}

Qwen3ModelIds Qwen3ModelIds::fromModelFolders(const std::string& codeDecoder, const std::string& textProjector) {
  return fromConfigs(configOf(codeDecoder), configOf(textProjector));
}

int32_t Qwen3ModelIds::speakerId(Qwen3Speaker speaker) const {
  auto it = speakers.find(std::string(rawValue(speaker)));
  return it != speakers.end() ? it->second : tokenID(speaker);
}

int32_t Qwen3ModelIds::languageId(Qwen3Speaker speaker, Qwen3Language language) const {
  // The fixed ids hold no dialects, so without a config Chinese falls through to the language's
  // own id, 2055.
  if (language == Qwen3Language::chinese)
    if (auto it = dialects.find(std::string(rawValue(speaker))); it != dialects.end()) return it->second;
  auto it = languages.find(std::string(rawValue(language)));
  return it != languages.end() ? it->second : tokenID(language);
}

std::vector<int32_t> Qwen3ModelIds::suppressedIds(bool endOfSpeechToo) const {
  std::vector<int32_t> ids;
  // With the fixed vocabulary of 3072 this covers 2048 to 3071, and leaving out codecEos (2150)
  // gives 1023 ids. The max keeps ids from going negative when the vocabulary is below 1024.
  for (int32_t id = std::max(0, codecVocabulary - 1024); id < codecVocabulary; ++id)
    if (id != codecEos || endOfSpeechToo) ids.push_back(id);
  // The loop never reaches an end-of-speech id outside its range, so it is added here; it may lie
  // below the range, hence the sort.
  if (endOfSpeechToo && (codecEos < codecVocabulary - 1024 || codecEos >= codecVocabulary)) {
    ids.push_back(codecEos);
    std::sort(ids.begin(), ids.end());
  }
  return ids;
}

}  // namespace speech
