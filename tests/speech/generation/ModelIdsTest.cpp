// The ids a generation feeds: a model's own from its configs, the fixed ones
// for every id a config does not name.
#include <gtest/gtest.h>

#include "speech/generation/Qwen3ModelIds.h"

using namespace speech;
using base::Json;

namespace {

// Checks which ids a generation uses when a model's configs name some, none or all of them.
// fromConfigs starts from the fixed ids and replaces just those the two configs name, after which
// speakerId and languageId look ids up. languageId also depends on the speaker, since a dialect
// can take the place of Chinese. The second test covers the ids to suppress, a range counted down
// from the end of the vocabulary with end of speech handled apart.
TEST(Qwen3ModelIds, ConfigsOverrideTheFixedIdsOneByOne) {
  const Qwen3ModelIds fixed = Qwen3ModelIds::fromConfigs(Json::object(), Json::object());
  EXPECT_EQ(fixed.codecEos, 2150);
  EXPECT_EQ(fixed.textEos, 151673);
  EXPECT_EQ(fixed.speakerId(Qwen3Speaker::onoAnna), 2873);
  // Without a dialect entry, eric gets the plain Chinese id.
  EXPECT_EQ(fixed.languageId(Qwen3Speaker::eric, Qwen3Language::chinese), 2055);  // no dialect known

  const Json code = {{"codec_ids", {{"eos", 9}, {"think", 8}}},
                     {"vocabulary", 2100},
                     {"speakers", {{"ono-anna", 7}}},
                     {"languages", {{"german", 6}}},
                     {"dialects", {{"eric", 5}}}};
  const Qwen3ModelIds ids = Qwen3ModelIds::fromConfigs(code, {{"text_ids", {{"pad", 4}}}});
  // Each replaced id stands beside a kept one, so a config that wiped its neighbours would show.
  // The dialect id 5 applies only where eric speaks Chinese: his English and dylan's Chinese keep
  // the fixed ids.
  struct Case {
    const char* what;
    int32_t got, want;
  } cases[] = {
      {"eos", ids.codecEos, 9},
      {"think", ids.codecThink, 8},
      {"bos kept", ids.codecBos, 2149},
      {"text pad", ids.textPad, 4},
      {"text eos kept", ids.textEos, 151673},
      {"named speaker", ids.speakerId(Qwen3Speaker::onoAnna), 7},
      {"speaker kept", ids.speakerId(Qwen3Speaker::ryan), 3061},
      {"named language", ids.languageId(Qwen3Speaker::ryan, Qwen3Language::german), 6},
      {"dialect voice in Chinese", ids.languageId(Qwen3Speaker::eric, Qwen3Language::chinese), 5},
      {"dialect voice in English", ids.languageId(Qwen3Speaker::eric, Qwen3Language::english), 2050},
      {"other voice in Chinese", ids.languageId(Qwen3Speaker::dylan, Qwen3Language::chinese), 2055},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(Qwen3ModelIds, SuppressedIdsAreTheTopThousandButEndOfSpeech) {
  const Qwen3ModelIds& fixed = Qwen3ModelIds::fixed();
  std::vector<int32_t> ids = fixed.suppressedIds(false);
  // The range 2048 to 3071 holds 1024 ids. End of speech, 2150, lies inside it and is left out
  // unless the argument is true.
  ASSERT_EQ(ids.size(), 1023u);
  EXPECT_EQ(ids.front(), 2048);
  EXPECT_EQ(ids.back(), 3071);
  EXPECT_FALSE(std::binary_search(ids.begin(), ids.end(), 2150));
  std::vector<int32_t> early = fixed.suppressedIds(true);
  EXPECT_EQ(early.size(), 1024u);
  EXPECT_TRUE(std::binary_search(early.begin(), early.end(), 2150));

  // The range follows the vocabulary: 3000 - 1024 = 1976. End of speech now lies below it, so it
  // is added as an extra id, in front to keep the list sorted.
  const Qwen3ModelIds other = Qwen3ModelIds::fromConfigs({{"vocabulary", 3000}, {"codec_ids", {{"eos", 100}}}}, {});
  std::vector<int32_t> shifted = other.suppressedIds(true);
  EXPECT_EQ(shifted.size(), 1025u);  // 1976 ... 2999 and end of speech below them
  EXPECT_EQ(shifted.front(), 100);
  EXPECT_EQ(shifted[1], 1976);
  EXPECT_TRUE(std::is_sorted(shifted.begin(), shifted.end()));
}

}  // namespace
