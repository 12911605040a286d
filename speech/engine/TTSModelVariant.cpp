/*
 * Maps each model variant to its text forms and repository folder. The functions test for the 0.6B
 * case and treat everything else as 1.7B, so a new variant needs its own branch in each of them.
 */
#include "speech/engine/TTSModelVariant.h"

#include "speech/generation/Qwen3TTSConstants.h"

namespace speech {

std::string rawValue(TTSModelFamily) { return "qwen3"; }

std::optional<TTSModelVariant> TTSModelVariant::fromRawValue(std::string_view raw) {
  if (raw == "0.6b") return TTSModelVariant(qwen3TTS_0_6b);
  if (raw == "1.7b") return TTSModelVariant(qwen3TTS_1_7b);
  return std::nullopt;
}

const std::vector<TTSModelVariant>& TTSModelVariant::allCases() {
  // Built once on first use, so the returned reference stays valid; fetchAvailableModels lists
  // names in this order.
  static const std::vector<TTSModelVariant> cases = {qwen3TTS_0_6b, qwen3TTS_1_7b};
  return cases;
}

std::string TTSModelVariant::rawValue() const { return value_ == qwen3TTS_0_6b ? "0.6b" : "1.7b"; }

std::string TTSModelVariant::description() const {
  return value_ == qwen3TTS_0_6b ? "Qwen3-TTS-0.6B" : "Qwen3-TTS-1.7B";
}

std::string TTSModelVariant::displayName() const {
  return value_ == qwen3TTS_0_6b ? "Qwen3 TTS 0.6B" : "Qwen3 TTS 1.7B";
}

std::string TTSModelVariant::versionDir() const {
  return value_ == qwen3TTS_0_6b ? "12hz-0.6b-customvoice" : "12hz-1.7b-customvoice";
}

std::string TTSModelVariant::tokenizerRepo() const { return std::string(Qwen3TTSConstants::defaultTokenizerRepo); }

}  // namespace speech
