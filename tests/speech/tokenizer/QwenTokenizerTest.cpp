// The real Qwen3 tokenizer data, checked against the package's own JavaScript
// encoder and decoder, which share no code with ours.
#include <atomic>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "speech/tokenizer/Tokenizer.h"
#include "tests/speech/tokenizer/TestSupport.h"

using ferrule::Tokenizer;
using ferrule::TokenizerError;
using nlohmann::json;
using namespace tokenizer_test;

namespace {

// Loaded on first use and then shared by the tests that call it, so the folder is read once for
// them. Tests that need an empty word cache load their own Tokenizer instead.
const Tokenizer& qwen() {
  static const Tokenizer tokenizer = Tokenizer::fromFolder(qwenTokenizerFolder());
  return tokenizer;
}

// `name` labels failures, and DecodeRestoresTheText also picks out "decomposed accents" by it, so
// renaming that row changes what is tested there.
struct Sample {
  const char* name;
  std::string text;
};

// The rows serve the encoding, decoding and thread tests alike. Invisible or decomposed characters
// are mostly written as escapes, which keeps their code points exact where an editor might compose
// or replace them.
const std::vector<Sample>& table() {
  static const std::vector<Sample> samples = {
      {"English", "The quick brown fox jumps over the lazy dog. It's 5 o'clock; we'll see what they've done, I'm sure "
                  "you'd agree."},
      {"English capitals", "I'M SURE IT'S FINE, YOU'LL SEE WE'RE HERE AND THEY'VE GONE. HE'D'VE"},
      {"Chinese", "今天天气很好，我们一起去公园散步吧。人工智能正在改变世界！"},
      {"Japanese", "こんにちは、世界！今日はいい天気ですね。カタカナとひらがなと漢字。"},
      {"Korean", "안녕하세요, 세계! 오늘 날씨가 정말 좋네요."},
      {"German", "Größere Häuser müssen über die Straße gebaut werden – Fußgänger überqueren sie."},
      {"French", "L'élève a réussi l'examen. « Où est la bibliothèque ? » demanda-t-il à l'hôtel."},
      {"Russian", "Съешь же ещё этих мягких французских булок, да выпей чаю."},
      {"Arabic", "مرحبا بالعالم! كيف حالك اليوم؟ ١٢٣"},
      {"Hindi and Thai", "नमस्ते दुनिया। สวัสดีชาวโลก"},
      {"Vietnamese", "Tiếng Việt có dấu rất đẹp."},
      {"emoji", "I ❤️ 🍕 and 👨‍👩‍👧‍👦 family, 🇩🇪 flags 👍🏽!!🎉🎉"},
      {"digits", "1234567890 3.14159 1,000,000 2025-01-31 12th ²³ ½ Ⅻ ０１２"},
      {"punctuation runs", "Wait... what?!?! (really) [yes] {no} <maybe> --- *** ### @@@ $$$ %%% ^^^ &&& ~~~ ``` ''' "
                           "\"\"\" ,,, ;;; ::: ///\n...\n\n!!\r\n"},
      {"whitespace runs", "a  b   c    d\t\te \t f      g\u00a0\u00a0h\u3000i     "},
      {"newline runs", "line one\n\nline two\r\n\r\nline three\n\n\n   \n  indented\n \n\t\n"},
      {"only whitespace", "   \n\n  \t "},
      {"code", "def f(x):\n    return x**2  # square\n\nprint(f(3))\n"},
      {"decomposed accents", "Cafe\u0301 re\u0301sume\u0301 \u1100\u1161\u11a8 A\u030a"},
      {"assistant control", "<|im_start|>assistant\n"},
      {"user control", "<|im_start|>user\n"},
      {"instruction", "<|im_start|>user\nSpeak slowly and warmly.<|im_end|>\n"},
      {"other added tokens", "<think>\nhmm\n</think>\n\nx<|endoftext|>y <tool_call>{}</tool_call>"},
      {"near-miss control", "<|im_start <|im_end| <|endoftext|<think"},
      {"long words", "Supercalifragilisticexpialidocious antidisestablishmentarianism "
                     "pneumonoultramicroscopicsilicovolcanoconiosis"},
      {"one character", "a"},
      {"empty", ""},
  };
  return samples;
}

// Random strings drawn from pieces that exercise every branch of the split
// pattern, NFC composition and the added tokens.
std::vector<std::string> randomStrings(size_t count, uint32_t seed) {
  // Pieces also combine across their joins: U+AC00 followed by U+11A8 composes to U+AC01, and a
  // lone U+0301 lands on whatever letter comes before it. The last piece needs its explicit
  // length, since a plain "\0" literal would become an empty string.
  static const std::vector<std::string> pieces = {
      "a", "Z", "hello", " world", "The", " ", "  ", "\t", "\n", "\r\n", "\n\n", " \n", "'s", "'T", "'re", "'VE", "'m",
      "'ll", "'D", "'", "\"", ".", ",", "!", "?", "...", "-", "—", "(", ")", "#", "$", "%", "&", "*", "/", ":", ";",
      "<", ">", "=", "@", "[", "\\", "]", "^", "_", "`", "{", "|", "}", "~", "0", "7", "42", "3.5", "١٢", "０", "²",
      "½", "Ⅻ", "中", "文字", "日本語", "ひらがな", "カタカナ", "한국어", "\u1100\u1161", "Ж", "слово", "λόγος",
      "عربى", "हिन्दी", "ไทย", "é", "e\u0301", "\u0301", "ß", "Æ", "ø", "\u00a0", "\u3000", "\u2002", "\u2028",
      // What NFC changes: marks to reorder or compose, vowel signs and jamo that
      // join the letter before them, singletons and excluded compositions.
      "\u0323\u0307", "\u0BC6", "\u0BBE", "\u0B47\u0B3E", "\u0DD9\u0DCF", "\u1025\u102E", "\u0915\u093C",
      "\u212B", "\u2126", "\u0958", "\u0344", "\uAC00", "\u11A8", "\u1161", "\u304B\u3099", "\u1E9B\u0323",
      "😀", "👍🏽", "👨‍👩‍👧", "❤️", "🇫🇷", "\u200d", "\ufe0f", "<|im_start|>", "<|im_end|>", "<|endoftext|>",
      "<think>", "</think>", "<|im_", "<|", "|>", "\x01", "\x7f", std::string("\0", 1)};
  // The standard fixes the sequence of mt19937 for a given seed, and the plain % below keeps it
  // free of library-specific distributions, so a failing string comes back on every run.
  std::mt19937 random(seed);
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    std::string s;
    // 1 to 24 pieces, so no string is empty.
    const size_t length = 1 + random() % 24;
    for (size_t k = 0; k < length; ++k) s += pieces[random() % pieces.size()];
    out.push_back(std::move(s));
  }
  return out;
}

// The two lists run in parallel: names[i] labels strings[i]. The ASSERT macros return from this
// helper only, so a caller would go on after a failure here.
void expectSameAsPeer(const std::vector<std::string>& strings, const std::vector<std::string>& names) {
  // All strings go to the peer in one call, and its answers are matched by position; hence the
  // size check before any indexing.
  const json expected = askPeer("encode", strings);
  ASSERT_TRUE(expected.is_array()) << "the JavaScript peer did not answer";
  ASSERT_EQ(expected.size(), strings.size());
  for (size_t i = 0; i < strings.size(); ++i)
    EXPECT_EQ(qwen().encode(strings[i]), expected[i].get<std::vector<int32_t>>())
        << names[i] << ": " << json(strings[i]).dump();
}

}  // namespace

TEST(QwenTokenizer, EncodesTheTableLikeTheJavaScriptPeer) {
  std::vector<std::string> strings, names;
  // Both lists grow in the same statement, which keeps them parallel as expectSameAsPeer needs.
  for (const Sample& sample : table()) strings.push_back(sample.text), names.push_back(sample.name);
  expectSameAsPeer(strings, names);
}

TEST(QwenTokenizer, EncodesRandomMixturesLikeTheJavaScriptPeer) {
  const std::vector<std::string> strings = randomStrings(600, 20250131);
  std::vector<std::string> names;
  for (size_t i = 0; i < strings.size(); ++i) names.push_back("random string " + std::to_string(i));
  expectSameAsPeer(strings, names);
}

TEST(QwenTokenizer, KnownIdsOfTheControlStrings) {
  // Fixed points the prompt builder relies on.
  EXPECT_EQ(qwen().encode("<|im_start|>assistant\n"), (std::vector<int32_t>{151644, 77091, 198}));
  EXPECT_EQ(qwen().encode("<|im_start|>user\n"), (std::vector<int32_t>{151644, 872, 198}));
  EXPECT_EQ(qwen().tokenToId("<|im_start|>"), 151644);
  EXPECT_EQ(qwen().tokenToId("<|im_end|>"), 151645);
  EXPECT_EQ(qwen().tokenToId("<|endoftext|>"), 151643);
  // Ids are looked up by the vocabulary's own spelling, not by text. Byte-level vocabularies write
  // each byte as a visible character: a space (0x20) is "Ġ" and a newline (0x0A) is "Ċ", the token
  // 198 that ends both control strings above.
  EXPECT_EQ(qwen().tokenToId("Ġhello"), 23811);
  EXPECT_EQ(qwen().tokenToId("<|no_such_token|>"), std::nullopt);
  EXPECT_EQ(qwen().idToToken(151644), "<|im_start|>");
  EXPECT_EQ(qwen().idToToken(198), "Ċ");
  // 151669 equals the vocabulary size checked below, so it is the first id past the end.
  EXPECT_EQ(qwen().idToToken(151669), std::nullopt);
  EXPECT_TRUE(qwen().isSpecialToken(151644));
  EXPECT_FALSE(qwen().isSpecialToken(151667));  // <think> is added but not special
  EXPECT_FALSE(qwen().isSpecialToken(77091));
  EXPECT_EQ(qwen().vocabularySize(), 151669u);
}

TEST(QwenTokenizer, DecodesEveryPrefixLikeTheJavaScriptPeer) {
  // Prefixes cut characters in half: both sides must write U+FFFD the same way.
  // (The peer refuses an empty list.)
  json lists = json::array();
  // A text of n ids adds n lists, of lengths 1 to n. The "empty" row adds none, because the loop
  // starts at 1.
  for (const Sample& sample : table()) {
    const std::vector<int32_t> ids = qwen().encode(sample.text);
    for (size_t n = 1; n <= ids.size(); ++n) lists.push_back(std::vector<int32_t>(ids.begin(), ids.begin() + n));
  }
  const json expected = askPeer("decode", lists);
  ASSERT_TRUE(expected.is_array()) << "the JavaScript peer did not answer";
  ASSERT_EQ(expected.size(), lists.size());
  for (size_t i = 0; i < lists.size(); ++i) {
    const auto ids = lists[i].get<std::vector<int32_t>>();
    EXPECT_EQ(qwen().decode(ids), expected[i].get<std::string>()) << lists[i].dump();
  }
}

TEST(QwenTokenizer, DecodeRestoresTheText) {
  for (const Sample& sample : table()) {
    // Wrapped in string_view because `name` is a char pointer: a bare == would compare addresses.
    if (std::string_view(sample.name) == "decomposed accents") continue;  // comes back composed, below
    EXPECT_EQ(qwen().decode(qwen().encode(sample.text)), sample.text) << sample.name;
  }
  // Encoding normalises to NFC first, so e with U+0301 comes back as U+00E9, and the jamo U+1100
  // U+1161 as the syllable U+AC00.
  EXPECT_EQ(qwen().decode(qwen().encode("Cafe\u0301 \u1100\u1161")), "Caf\u00e9 \uac00");
  for (const std::string& s : randomStrings(200, 7)) {
    const std::string back = qwen().decode(qwen().encode(s));
    // Random strings may hold decomposed text that comes back composed, so ids are compared
    // instead of text: one round trip must not change the encoding.
    EXPECT_EQ(qwen().encode(back), qwen().encode(s)) << json(s).dump();
  }
}

TEST(QwenTokenizer, DecodeCanSkipSpecialTokens) {
  const std::vector<int32_t> ids = qwen().encode("<|im_start|>user\nhi<|im_end|>\n<think>x</think>");
  // Only the <|im_...|> markers vanish. The newline after <|im_end|> is ordinary text and stays,
  // and so do the <think> tags, which are added tokens but not special.
  EXPECT_EQ(qwen().decode(ids, /*skipSpecialTokens=*/true), "user\nhi\n<think>x</think>");
}

TEST(QwenTokenizer, DecodeRefusesUnknownIds) {
  // One below the range, the first id past its end, and one far beyond it.
  for (int32_t id : {-1, 151669, 1 << 30}) {
    try {
      // 9707 stands first and has to be accepted: the message must name the second id, not the
      // start of the list.
      qwen().decode(std::vector<int32_t>{9707, id});
      // Reached only when decode did not throw; the failure is recorded and the remaining ids are
      // still tried.
      ADD_FAILURE() << id;
    } catch (const TokenizerError& e) {
      EXPECT_EQ(std::string(e.what()), "token id " + std::to_string(id) + " is not in the vocabulary");
    }
  }
}

TEST(QwenTokenizer, InvalidUtf8IsReadAsReplacementCharacters) {
  // Each maximal ill-formed subpart is one U+FFFD.
  const std::string r = "\uFFFD";
  // Some literals are split because a hex escape takes in every hex digit that follows: "\xffcd"
  // would be a single escape. As for the counts, E4 B8 is a proper start of a three-byte character
  // and gives one mark. After ED the second byte may be at most 9F, so A0 cannot continue it, and
  // each of the three bytes gives its own.
  const struct {
    std::string input, repaired;
  } cases[] = {
      {"ab\xff" "cd", "ab" + r + "cd"},
      {"\xe4\xb8", r},                              // a character cut short
      {"x\xe4\xb8" "y", "x" + r + "y"},
      {"\xed\xa0\x80", r + r + r},                  // an encoded surrogate
      {"\xc0\xaf", r + r},                          // an overlong slash
      {"\xf4\x90\x80\x80", r + r + r + r},          // above U+10FFFF
      {"\x80\x80 hello", r + r + " hello"},         // stray continuation bytes
      {"<|im_start|>\xfe" "assistant", "<|im_start|>" + r + "assistant"},
  };
  for (const auto& c : cases) {
    // The label shows the repaired text because dumping a JSON string that is not valid UTF-8
    // throws by default in nlohmann::json.
    EXPECT_EQ(qwen().encode(c.input), qwen().encode(c.repaired)) << json(c.repaired).dump();
    EXPECT_EQ(qwen().decode(qwen().encode(c.input)), c.repaired) << json(c.repaired).dump();
  }
  // And the repaired strings encode as the JavaScript peer encodes them.
  std::vector<std::string> repaired, names;
  // Only the repaired forms go to the peer, since JSON cannot carry the broken bytes.
  for (const auto& c : cases) repaired.push_back(c.repaired), names.push_back("repaired " + json(c.repaired).dump());
  expectSameAsPeer(repaired, names);
}

TEST(QwenTokenizer, LongRunsAreEncodedWhole) {
  // One pre-tokenizer piece of a megabyte: no crash, no lost byte.
  const std::string runs[] = {std::string(1 << 20, ' '), std::string(1 << 20, 'a'), std::string(1 << 20, '7'),
                              std::string(1 << 20, '!'), std::string(1 << 19, '\n') + "x"};
  // At 1048576 characters, code that recursed once per character could exhaust the stack, and a
  // merge loop rescanning the whole piece for every merge could need about 10^12 steps.
  for (const std::string& run : runs) {
    const std::vector<int32_t> ids = qwen().encode(run);
    // The full text is compared, so a byte lost anywhere in the run shows; the label holds just
    // its first character.
    EXPECT_EQ(qwen().decode(ids), run) << run.substr(0, 1);
  }
}

TEST(QwenTokenizer, ConcurrentEncodesAgreeWithASingleThread) {
  std::vector<std::string> strings;
  for (const Sample& sample : table()) strings.push_back(sample.text);
  for (std::string& s : randomStrings(300, 99)) strings.push_back(std::move(s));
  // Reference first from a fresh tokenizer so that both runs fill the word cache.
  const Tokenizer reference = Tokenizer::fromFolder(qwenTokenizerFolder());
  std::vector<std::vector<int32_t>> expected;
  for (const std::string& s : strings) expected.push_back(reference.encode(s));

  // A new tokenizer again, not qwen() or the reference: its word cache starts empty, so the
  // threads fill it while others read it.
  const Tokenizer shared = Tokenizer::fromFolder(qwenTokenizerFolder());
  // The threads only count; the check happens on the main thread after they have ended.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // The later rounds meet words that earlier ones have already put in the cache.
      for (int round = 0; round < 3; ++round)
        for (size_t i = 0; i < strings.size(); ++i) {
          // Sets the threads apart: at i = 0 of round 0 they begin at strings 0, 13, 26 and 39.
          // There are 327 strings (27 rows and 300 random ones), which shares no factor with the
          // stride 7, so each round visits every string once. With a multiple of 7 strings, some
          // would be left out.
          const size_t k = (i * 7 + t * 13 + round) % strings.size();
          if (shared.encode(strings[k]) != expected[k]) ++mismatches;
        }
    });
  // The threads hold references to the locals above, so all must be joined before the count is
  // read and the test returns.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}
