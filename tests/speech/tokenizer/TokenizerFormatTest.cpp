// The tokenizer.json features the Qwen3 file does not exercise, on tiny
// hand-made tokenizers: both merge encodings, merge order, added-token
// options, split behaviours, the post-processor template, and bad files.
#include <gtest/gtest.h>

#include "speech/tokenizer/ByteLevel.h"
#include "speech/tokenizer/PreTokenizer.h"
#include "speech/tokenizer/Tokenizer.h"
#include "tests/speech/tokenizer/TestSupport.h"
#include "tests/support/TempFolder.h"

using ferrule::Tokenizer;
using ferrule::TokenizerError;
using nlohmann::json;
namespace tok = ferrule::tokenization;

namespace {

// A byte-level tokenizer whose ids 0-255 are the bytes and whose merges (in
// the byte-level alphabet, so " h" is written "Ġh") add one token each.
json tinyTokenizer(const std::vector<std::pair<std::string, std::string>>& merges, bool mergesAsStrings = false) {
  json vocab = json::object();
  // Each byte's id is its own value, which lets the tests write expected ids as characters, such
  // as 'h' or ' '. Bytes from 128 up are turned into the printable characters of the byte-level
  // alphabet, because a lone high byte is not valid UTF-8 and could not be dumped as JSON.
  for (int b = 0; b < 256; ++b) vocab[tok::bytesToByteLevel(std::string(1, char(b)))] = b;
  json list = json::array();
  for (const auto& [left, right] : merges) {
    // The right side of an assignment is evaluated first, so size() is read before the new key
    // goes in: the first merge gets id 256, the next 257. A result that is already in the
    // vocabulary keeps its id, as when two merges give the same string.
    if (!vocab.contains(left + right)) vocab[left + right] = vocab.size();
    list.push_back(mergesAsStrings ? json(left + " " + right) : json::array({left, right}));
  }
  // The tests start from this document and replace only the sections they are about.
  return {{"version", "1.0"},
          {"added_tokens", json::array()},
          {"normalizer", nullptr},
          {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", true}}},
          {"post_processor", nullptr},
          {"decoder", {{"type", "ByteLevel"}}},
          {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", list}}}};
}

// The optional config is the JSON text of a tokenizer_config.json, not a path. The name
// "tiny.json" is what error messages begin with.
Tokenizer load(const json& root, std::optional<std::string> config = std::nullopt) {
  return config ? Tokenizer::fromJson(root.dump(), "tiny.json", *config) : Tokenizer::fromJson(root.dump(), "tiny.json");
}

// The tokens of `text`, as written in the vocabulary.
std::vector<std::string> tokens(const Tokenizer& tokenizer, std::string_view text) {
  // An id that has no token shows up as "?", so a wrong id fails the comparison instead of reading
  // an empty optional. A space appears as "Ġ" here, since the vocabulary spelling is not decoded.
  std::vector<std::string> out;
  for (int32_t id : tokenizer.encode(text)) out.push_back(tokenizer.idToToken(id).value_or("?"));
  return out;
}

using Strings = std::vector<std::string>;

}  // namespace

TEST(TokenizerFormat, BothMergeEncodingsGiveTheSameTokens) {
  // The merges build on each other: h+e, l+l, he+ll, hell+o, then the space in front. "hellx"
  // stops at "hell" because no merge takes the x, and its space stays alone because the last merge
  // needs the whole "hello".
  const std::vector<std::pair<std::string, std::string>> merges = {
      {"h", "e"}, {"l", "l"}, {"he", "ll"}, {"hell", "o"}, {"Ġ", "hello"}};
  for (bool asStrings : {false, true}) {
    const Tokenizer tokenizer = load(tinyTokenizer(merges, asStrings));
    EXPECT_EQ(tokens(tokenizer, "hello hello hellx"), (Strings{"hello", "Ġhello", "Ġ", "hell", "x"})) << asStrings;
    EXPECT_EQ(tokenizer.decode(tokenizer.encode("hello hello hellx")), "hello hello hellx");
  }
}

TEST(TokenizerFormat, MergesApplyByRankThenLeftmost) {
  // A merge's rank is its place in the list, and the lowest rank present in the word goes first.
  // In "abcd", c+d makes "cd" and b+cd makes "bcd", so no b is left for a+b. In "aaa" both pairs
  // have the same rank and the left one wins, giving "aa", "a".
  const struct {
    std::vector<std::pair<std::string, std::string>> merges;
    std::string word;
    Strings expected;
  } cases[] = {
      {{{"b", "c"}, {"a", "b"}}, "abc", {"a", "bc"}},
      {{{"a", "b"}, {"b", "c"}}, "abc", {"ab", "c"}},
      {{{"a", "a"}}, "aaa", {"aa", "a"}},
      {{{"a", "a"}, {"aa", "aa"}}, "aaaaa", {"aaaa", "a"}},
      {{{"a", "a"}, {"aa", "a"}}, "aaaa", {"aa", "aa"}},  // both pairs merge before the worse rank
      {{{"c", "d"}, {"b", "cd"}, {"a", "b"}}, "abcd", {"a", "bcd"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokens(load(tinyTokenizer(c.merges)), c.word), c.expected) << c.word;
}

TEST(TokenizerFormat, IgnoreMergesTakesWholeWordsFromTheVocabulary) {
  json root = tinyTokenizer({{"a", "b"}});
  // The ids between the last merge and 300 stay unused; gaps of this size are accepted.
  root["model"]["vocab"]["abc"] = 300;  // reachable by no merge
  EXPECT_EQ(tokens(load(root), "abc"), (Strings{"ab", "c"}));
  // Only this flag differs from the load above: the whole word is now looked up first, so "abc" is
  // found although a+b would otherwise have merged.
  root["model"]["ignore_merges"] = true;
  EXPECT_EQ(tokens(load(root), "abc"), (Strings{"abc"}));
}

TEST(TokenizerFormat, AddedTokenOptions) {
  json root = tinyTokenizer({});
  // Every option starts out false, and at most one is switched on per token, so each case below
  // shows the effect of a single option. With nullptr the token keeps them all off.
  auto added = [&](int id, const char* content, const char* option) {
    json token = {{"id", id},        {"content", content}, {"single_word", false}, {"lstrip", false},
                  {"rstrip", false}, {"normalized", false}, {"special", true}};
    if (option) token[option] = true;
    root["added_tokens"].push_back(token);
  };
  added(300, "<x>", nullptr);
  // "<x>" is a prefix of this token, so a matcher that stopped at the first hit would leave a lone
  // ">" behind.
  added(301, "<x>>", nullptr);
  added(302, "<l>", "lstrip");
  added(303, "<r>", "rstrip");
  added(304, "<w>", "single_word");
  added(305, "é", "normalized");
  // NFC composes e and U+0301 into é before tokens marked "normalized" are looked for. Without the
  // normalizer, the decomposed input would not match the added token.
  root["normalizer"] = {{"type", "NFC"}};
  const Tokenizer tokenizer = load(root);
  const struct {
    const char* text;
    Strings expected;
  } cases[] = {
      {"a<x>b", {"a", "<x>", "b"}},
      {"a<x>>b", {"a", "<x>>", "b"}},                  // the longest token wins
      {"a  <l> b", {"a", "<l>", "Ġ", "b"}},            // takes the spaces before it
      {"a <r>  b", {"a", "Ġ", "<r>", "b"}},            // takes the spaces after it
      {"<r><l>", {"<r>", "<l>"}},
      {"a <w> b", {"a", "Ġ", "<w>", "Ġ", "b"}},
      {"a<w> b", {"a", "<", "w", ">", "Ġ", "b"}},      // not a whole word
      {"e\u0301", {"é"}},                                // matched after NFC
      {"<x", {"<", "x"}},                              // a token's beginning alone
  };
  for (const auto& c : cases) {
    // Only one-byte strings are converted. Longer ones, such as "<x>", "Ġ" and the two-byte "é",
    // already stand as the tokenizer returns them.
    Strings expected;
    for (const std::string& t : c.expected)  // single bytes are written in the byte-level alphabet
      expected.push_back(t == "Ġ" || t.size() > 1 ? t : tok::bytesToByteLevel(t));
    EXPECT_EQ(tokens(tokenizer, c.text), expected) << c.text;
  }
  // Decoding writes only the token's content, so the two spaces that "<l>" took in are lost, while
  // the space after it was a token of its own and comes back.
  EXPECT_EQ(tokenizer.decode(tokenizer.encode("a  <l> b")), "a<l> b");
}

TEST(TokenizerFormat, AddedTokensOverrideTheVocabulary) {
  json root = tinyTokenizer({{"a", "b"}});
  // The outermost braces make an array with one object in it; nlohmann reads the inner list as an
  // object because each of its elements is a pair that starts with a string.
  root["added_tokens"] = {{{"id", 300}, {"content", "ab"}, {"special", false}}};
  const Tokenizer tokenizer = load(root);
  // "ab" now has two ids, 256 from the merge and 300 from the added token. Looking up the text
  // gives the added one.
  EXPECT_EQ(tokenizer.tokenToId("ab"), 300);
  // The added token is cut out of the text before merging, so 256 does not appear, and the space
  // remains as its own byte, id 32.
  EXPECT_EQ(tokenizer.encode("abab ab"), (std::vector<int32_t>{300, 300, ' ', 300}));
  EXPECT_EQ(tokenizer.idToToken(256), "ab");  // the merge's own token stays decodable
  EXPECT_EQ(tokenizer.decode(std::vector<int32_t>{256, 300}), "abab");
}

TEST(TokenizerFormat, SplitBehaviours) {
  // The text "a-b--c-" has a single delimiter, a double one and one at the end. The double one
  // tells the behaviours apart: MergedWithPrevious gives "b-", "-", MergedWithNext gives "-",
  // "-c", and Contiguous keeps "--" whole.
  const struct {
    const char* behavior;
    Strings expected;
  } cases[] = {
      {"Removed", {"a", "b", "c"}},
      {"Isolated", {"a", "-", "b", "-", "-", "c", "-"}},
      {"MergedWithPrevious", {"a-", "b-", "-", "c-"}},
      {"MergedWithNext", {"a", "-b", "-", "-c", "-"}},
      {"Contiguous", {"a", "-", "b", "--", "c", "-"}},
  };
  for (const auto& c : cases) {
    json root = tinyTokenizer({});
    // With use_regex false the ByteLevel step does not split by itself. Its own pattern would
    // separate letters from punctuation and so break up words such as "a-" that the Split step
    // kept together.
    root["pre_tokenizer"] = {{"type", "Sequence"},
                             {"pretokenizers",
                              {{{"type", "Split"}, {"pattern", {{"String", "-"}}}, {"behavior", c.behavior}},
                               {{"type", "ByteLevel"}, {"use_regex", false}}}}};
    // Each word becomes one token when the vocabulary has it.
    for (const std::string& word : c.expected)
      if (word.size() > 1) {
        // The merge list grows by one for each word, so the ids run 400, 401 and so on, clear of
        // the byte ids.
        root["model"]["vocab"][word] = 400 + root["model"]["merges"].size();
        // The words that get here are two ASCII characters long, so both halves are bytes the
        // vocabulary already has. A merge cannot cross a word boundary, so "a-" can come out as
        // one token only if the split left it in one word.
        root["model"]["merges"].push_back({word.substr(0, 1), word.substr(1)});
      }
    EXPECT_EQ(tokens(load(root), "a-b--c-"), c.expected) << c.behavior;
  }
}

TEST(TokenizerFormat, InvertedSplitKeepsTheMatches) {
  json root = tinyTokenizer({{"a", "b"}});
  // "invert" swaps the roles: what \S+ matches becomes the words, and the white space between
  // becomes the delimiter that "Removed" drops. Without it, the words themselves would be removed.
  root["pre_tokenizer"] = {{"type", "Sequence"},
                           {"pretokenizers",
                            {{{"type", "Split"}, {"pattern", {{"Regex", "\\S+"}}}, {"behavior", "Removed"},
                              {"invert", true}},
                             {{"type", "ByteLevel"}, {"use_regex", false}}}}};
  EXPECT_EQ(tokens(load(root), " ab \n ab"), (Strings{"ab", "ab"}));
}

TEST(TokenizerFormat, QwenSplitPatternFollowsUnicodeWhiteSpace) {
  // \s in these patterns is Unicode White_Space, as the reference regex engine
  // reads it: NEXT LINE (U+0085) is white space, ZERO WIDTH NO-BREAK SPACE
  // (U+FEFF) is not. The JavaScript peer differs on both, so they are checked here.
  std::vector<tok::PreTokenizerStep> steps(2);
  // A step owns its regex through a unique_ptr and cannot be copied, so the vector is created with
  // two default steps that are filled in place and then moved into the PreTokenizer.
  steps[0].regex = std::make_unique<tok::Regex>(
      R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)");
  steps[1].kind = tok::PreTokenizerStep::Kind::ByteLevel;
  const tok::PreTokenizer preTokenizer(std::move(steps));
  // The expected words are raw text, with " world" rather than "Ġworld". In a run of white space
  // before a letter, \s+(?!\S) gives back the last character, which then joins the letter: "x",
  // U+0085, U+0085 with "y". U+FEFF is not white space, so the punctuation branch takes both of
  // them as one word.
  const struct {
    std::string text;
    Strings words;
  } cases[] = {
      {"Hello world", {"Hello", " world"}},
      {"I'M here's", {"I", "'M", " here", "'s"}},
      {"x\u0085\u0085y", {"x", "\u0085", "\u0085y"}},
      {"x!\u0085", {"x", "!", "\u0085"}},
      {"x\ufeff\ufeffy", {"x", "\ufeff\ufeff", "y"}},
      {"a  \n\n  b", {"a", "  \n\n", " ", " b"}},
      {"12 ab", {"1", "2", " ab"}},
      {"x\u3000\u3000y", {"x", "\u3000", "\u3000y"}},
  };
  for (const auto& c : cases) {
    tok::PreTokenizer::Scratch scratch(preTokenizer);
    Strings words;
    // The word arrives as a view, so it is copied into a string that stays valid after the run.
    auto emit = [&](std::string_view word) { words.emplace_back(word); };
    preTokenizer.run(c.text, scratch, emit);
    EXPECT_EQ(words, c.words) << json(c.text).dump();
  }
  // Outside a class, \s becomes a class that also holds U+0085, and \S becomes its negation;
  // inside a class only the code point is added. An escaped backslash followed by s and text
  // between \Q and \E stay as they are. A "]" right after the opening "[" is literal, and
  // "[:alpha:]" does not end the class around it.
  EXPECT_EQ(tok::withOnigurumaWhiteSpace(R"(\s[^\s\p{L}](?!\S)\\s\Q\s\E[]\s][[:alpha:]\s])"),
            R"([\s\x{85}][^\s\x{85}\p{L}](?![^\s\x{85}])\\s\Q\s\E[]\s\x{85}][[:alpha:]\s\x{85}])");
}

TEST(TokenizerFormat, TemplatePostProcessorWrapsTheIds) {
  json root = tinyTokenizer({});
  root["added_tokens"] = {{{"id", 256}, {"content", "<s>"}, {"special", true}},
                          {{"id", 257}, {"content", "</s>"}, {"special", true}}};
  // The "Sequence" entry with id "A" marks where the ids of the text go; the special tokens around
  // it contribute their "ids". The template is nested in a Sequence processor, so it has to be
  // found there too.
  root["post_processor"] = json::parse(R"({
    "type": "Sequence",
    "processors": [
      {"type": "ByteLevel"},
      {"type": "TemplateProcessing",
       "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                  {"SpecialToken": {"id": "</s>", "type_id": 0}}],
       "special_tokens": {"<s>": {"id": "<s>", "ids": [256], "tokens": ["<s>"]},
                          "</s>": {"id": "</s>", "ids": [257], "tokens": ["</s>"]}}}]})");
  const Tokenizer tokenizer = load(root);
  EXPECT_EQ(tokenizer.encode("hi"), (std::vector<int32_t>{256, 'h', 'i', 257}));
  // The template applies to empty text as well, leaving just the two special tokens.
  EXPECT_EQ(tokenizer.encode(""), (std::vector<int32_t>{256, 257}));
  // Both wrappers are marked special, which is why skipping special tokens gives back the plain
  // text.
  EXPECT_EQ(tokenizer.decode(tokenizer.encode("hi"), /*skipSpecialTokens=*/true), "hi");
}

TEST(TokenizerFormat, AddPrefixSpaceAndSpaceCleanUp) {
  json root = tinyTokenizer({});
  // The space is put in front of the text before encoding, so "hi" is encoded as " hi".
  root["pre_tokenizer"]["add_prefix_space"] = true;
  EXPECT_EQ(load(root).encode("hi"), (std::vector<int32_t>{' ', 'h', 'i'}));

  const json plain = tinyTokenizer({});
  // The three loads below share one vocabulary, so these ids mean the same to each and only the
  // decoding differs. Clean-up is off unless the config turns it on; it then drops the space
  // before ".", "," and "'s".
  const std::vector<int32_t> ids = load(plain).encode("a . b , it 's");
  EXPECT_EQ(load(plain).decode(ids), "a . b , it 's");
  EXPECT_EQ(load(plain, R"({"clean_up_tokenization_spaces": false})").decode(ids), "a . b , it 's");
  EXPECT_EQ(load(plain, R"({"clean_up_tokenization_spaces": true})").decode(ids), "a. b, it's");
}

TEST(TokenizerFormat, MalformedFilesGiveClearErrors) {
  // Each call changes a fresh copy, so the faults do not add up from case to case. The copy holds
  // one good merge, number 0, which is why the bad merges below are reported as merge 1.
  auto with = [](auto change) {
    json root = tinyTokenizer({{"a", "b"}});
    change(root);
    return root.dump();
  };
  // Each message is a part of the expected error text, so some stop before its end or leave out
  // the file name.
  const struct {
    std::string json;
    std::string message;
  } cases[] = {
      {"{\"model\": ", "tiny.json: not valid JSON: parse error at line 1, column 11"},
      {"[]", "tiny.json: not a JSON object"},
      {"{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "tiny.json: nested deeper than 512 levels"},
      {with([](json& r) { r.erase("model"); }), "tiny.json: has no \"model\" object"},
      {with([](json& r) { r["model"]["type"] = "WordPiece"; }), "model type \"WordPiece\" is not supported (only BPE)"},
      {with([](json& r) { r["model"].erase("vocab"); }), "model has no \"vocab\" object"},
      {with([](json& r) { r["model"]["merges"] = "a b"; }), "model has no \"merges\" array"},
      {with([](json& r) { r["model"]["vocab"]["a"] = "one"; }), "vocabulary entry \"a\" has no integer id"},
      {with([](json& r) { r["model"]["vocab"]["q"] = 4000000000; }), "token \"q\" has the id 4000000000, outside"},
      {with([](json& r) { r["model"]["vocab"]["q"] = -2; }), "token \"q\" has the id -2, outside"},
      // Ids far beyond the number of tokens would only make tables huge.
      {with([](json& r) { r["model"]["vocab"]["q"] = 100000; }), "token \"q\" has the id 100000, outside 0 to 2052"},
      {with([](json& r) { r["model"]["merges"].push_back("a b c"); }),
       "merge 1 (\"a b c\") is not two tokens separated by one space"},
      {with([](json& r) { r["model"]["merges"].push_back({1, 2}); }), "merge 1 is neither \"a b\" nor [\"a\", \"b\"]"},
      {with([](json& r) { r["model"]["merges"].push_back({"a", "b", "c"}); }),
       "merge 1 is neither \"a b\" nor [\"a\", \"b\"]"},
      {with([](json& r) { r["model"]["merges"].push_back({{"a", "b"}}); }),
       "merge 1 is neither \"a b\" nor [\"a\", \"b\"]"},
      {with([](json& r) { r["model"]["vocab"]["q"] = {1}; }), "vocabulary entry \"q\" has no integer id"},
      {with([](json& r) { r["model"]["vocab"] = {{"a", 1}}; r["model"]["vocab"] = json::array(); }),
       "model has no \"vocab\" object"},
      {with([](json& r) { r["model"]["merges"].push_back({"x", "€"}); }),
       "merge 1 (\"x\" \"€\") needs the token \"€\", which is not in the vocabulary"},
      {with([](json& r) { r["model"]["merges"].push_back({"x", "y"}); }),
       "merge 1 (\"x\" \"y\") needs the token \"xy\", which is not in the vocabulary"},
      {with([](json& r) { r["model"]["dropout"] = 0.1; }), "BPE dropout is not supported"},
      {with([](json& r) { r["model"]["unk_token"] = "<unk>"; }), "unk_token \"<unk>\" is not in the vocabulary"},
      {with([](json& r) { r["pre_tokenizer"] = nullptr; }), "the pre-tokenizer does not end with a ByteLevel step"},
      {with([](json& r) { r["pre_tokenizer"] = {{"type", "Whitespace"}}; }),
       "pre-tokenizer \"Whitespace\" is not supported (only Split, ByteLevel and Sequence)"},
      {with([](json& r) {
         // The group is never closed, and offset 2 is the end of the two-character pattern. This
         // pre-tokenizer has no ByteLevel step at its end either, but the pattern is what gets
         // reported.
         r["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", "(a"}}}, {"behavior", "Isolated"}};
       }),
       "the pre-tokenizer pattern does not compile: missing closing parenthesis at offset 2"},
      {with([](json& r) {
         // Here too the unknown behavior is reported, not the absent ByteLevel step.
         r["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"String", "-"}}}, {"behavior", "Sideways"}};
       }),
       "the Split pre-tokenizer has an unknown \"behavior\" \"Sideways\""},
      {with([](json& r) { r["normalizer"] = {{"type", "Lowercase"}}; }), "normalizer \"Lowercase\" is not supported"},
      {with([](json& r) { r["decoder"] = {{"type", "WordPiece"}}; }), "decoder \"WordPiece\" is not supported"},
      {with([](json& r) { r["added_tokens"] = {{{"content", "<s>"}}}; }),
       "added token 0 needs an integer \"id\" and a non-empty \"content\""},
      {with([](json& r) { r["post_processor"] = {{"type", "BertProcessing"}}; }),
       "post-processor \"BertProcessing\" is not supported"},
  };
  for (const auto& c : cases) {
    // Only TokenizerError is caught, so an exception of another type fails the test. A file that
    // loads is recorded as a failure and the loop goes on to the next case.
    try {
      Tokenizer::fromJson(c.json, "tiny.json");
      ADD_FAILURE() << "loaded: " << c.message;
    } catch (const TokenizerError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      // rfind with position 0 can match only at the very start, so this checks that the message
      // begins with the file name.
      EXPECT_EQ(std::string(e.what()).rfind("tiny.json: ", 0), 0u) << e.what();
    }
  }
}

TEST(TokenizerFormat, BytesWithoutATokenAreLeftOutWithoutAnUnknownToken) {
  json root = tinyTokenizer({{"h", "e"}});
  // The two bytes lose their tokens, and the file names no unk_token to stand in for them. The
  // rest of the word is still merged: "xhex" drops both x and gives "he".
  root["model"]["vocab"].erase("x");
  root["model"]["vocab"].erase("y");
  const Tokenizer tokenizer = load(root);
  const struct {
    std::string text;
    Strings expected;
  } cases[] = {
      {"x", {}}, {"xy", {}}, {"xyxyxyxyxyxyxyxyxyxyxyxyxyxyxyxyxyxyxyxy", {}}, {"xhex", {"he"}}, {"hey", {"he"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokens(tokenizer, c.text), c.expected) << c.text;
}

TEST(TokenizerFormat, AMillionMergesLoadOrFailAtTheOneThatIsWrong) {
  // Repeats of one merge: the first counts, the others change nothing.
  json root = tinyTokenizer({{"h", "e"}}, true);
  // This refers into root, so whatever is pushed here is part of the next root.dump().
  json& merges = root["model"]["merges"];
  // With the one merge already there this makes 1000000, numbered 0 to 999999. The bad merge added
  // later is therefore number 1000000, as the message says.
  for (int i = 0; i < 999999; ++i) merges.push_back("h e");
  // The text is taken before the bad merge is appended, so this copy has to load.
  const std::string repeated = root.dump();
  EXPECT_EQ(tokens(Tokenizer::fromJson(repeated, "tiny.json"), "hehe"), (Strings{"he", "he"}));
  // Garbage at the end is found and named, however many came before.
  merges.push_back("zz qq");
  try {
    Tokenizer::fromJson(root.dump(), "tiny.json");
    ADD_FAILURE() << "loaded";
  } catch (const TokenizerError& e) {
    EXPECT_STREQ(e.what(),
                 "tiny.json: merge 1000000 (\"zz\" \"qq\") needs the token \"zz\", which is not in the vocabulary");
  }
}

TEST(TokenizerFormat, FilesAndFolders) {
  const test_support::TempFolder temp;
  const std::string& folder = temp.path();
  // The folder exists but is still empty, and the error names the tokenizer.json that was looked
  // for inside it.
  try {
    Tokenizer::fromFolder(folder);
    ADD_FAILURE();
  } catch (const TokenizerError& e) {
    EXPECT_EQ(std::string(e.what()), "Could not read the tokenizer file " + folder + "/tokenizer.json");
  }
  ASSERT_TRUE(base::replaceFile(folder + "/tokenizer.json", tinyTokenizer({{"a", "b"}}).dump()));
  // There is no tokenizer_config.json yet, and the folder loads without it.
  EXPECT_EQ(tokens(Tokenizer::fromFolder(folder), "ab"), (Strings{"ab"}));
  EXPECT_EQ(tokens(Tokenizer::fromFile(folder + "/tokenizer.json"), "ab"), (Strings{"ab"}));

  // A config that is present has to be valid JSON: the tokenizer.json is still the good one, yet
  // the load fails.
  ASSERT_TRUE(base::replaceFile(folder + "/tokenizer_config.json", "{oops"));
  try {
    Tokenizer::fromFolder(folder);
    ADD_FAILURE();
  } catch (const TokenizerError& e) {
    EXPECT_NE(std::string(e.what()).find("tokenizer_config.json beside it is not valid JSON"), std::string::npos)
        << e.what();
  }
}
