/*
 * Loads a tokenizer.json into lookup tables, then turns text into token ids and ids back into
 * text. fromJson fills one Impl, and the loaders run in a fixed order: added tokens need to know
 * whether there is a normalizer, and they come after the model so that their kind wins when both
 * name an id. Encoding repairs the UTF-8, cuts out raw added tokens, normalises the rest, cuts out
 * normalised added tokens, splits into words and runs BPE on each. Decoding joins stored bytes by
 * id. After loading, encode and decode only read Impl and keep their working state in locals.
 */
#include "speech/tokenizer/Tokenizer.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/Text.h"
#include "base/Files.h"
#include "base/Json.h"
#include "speech/tokenizer/AddedTokens.h"
#include "speech/tokenizer/Bpe.h"
#include "speech/tokenizer/ByteLevel.h"
#include "speech/tokenizer/Normalizer.h"
#include "speech/tokenizer/PreTokenizer.h"
#include "speech/tokenizer/TokenizerFile.h"
#include "speech/tokenizer/Vocabulary.h"

namespace ferrule {

using namespace tokenization;
using Json = nlohmann::json;

namespace {

// Ids index tables, so a file may not name ids far beyond its number of
// tokens (real vocabularies number their tokens densely from 0): a hostile
// file cannot make us allocate tables for billions of ids.
constexpr int64_t kLargestId = (int64_t(1) << 24) - 1;
// For 1000 tokens the bound is 4 * 1000 + 1024 = 5024, which leaves room for gaps in the
// numbering. The cap also keeps accepted ids within int32_t.
int64_t largestIdFor(size_t tokens) { return std::min<int64_t>(kLargestId, 4 * static_cast<int64_t>(tokens) + 1024); }

// None marks a hole: an id inside the tables that no token has claimed. Lookups treat it like an
// id out of range.
enum class IdKind : uint8_t { None, Model, Added, Special };

// The replacements run one after the other, each over the result of the one before: "do n't stop
// ." becomes "do n't stop." and then "don't stop.".
std::string cleanUpTokenizationSpaces(std::string text) {
  static const std::pair<std::string_view, std::string_view> kReplacements[] = {
      {" .", "."},   {" ?", "?"},     {" !", "!"},     {" ,", ","},     {" ' ", "'"},
      {" n't", "n't"}, {" 'm", "'m"}, {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"}};
  for (auto [from, to] : kReplacements) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0, hit;
    // Replaced text is not searched again in the same pass, so two spaces before a full stop
    // shrink to one, not to none.
    while ((hit = text.find(from, pos)) != std::string::npos) {
      out.append(text, pos, hit - pos);
      out.append(to);
      pos = hit + from.size();
    }
    out.append(text, pos);
    text = std::move(out);
  }
  return text;
}

// Reads members the lenient way: a member of the wrong type counts as absent.
const Json* member(const Json& object, const char* key) {
  // Accepting a node of any type lets callers look up nested members without checking each level
  // first.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}
// A value that is not a boolean, such as the string "true", gives the default.
bool flag(const Json& object, const char* key, bool otherwise = false) {
  const Json* value = member(object, key);
  return value && value->is_boolean() ? value->get<bool>() : otherwise;
}
// Absent, null, wrongly typed and empty all come back as an empty string, so callers that require
// a value test for empty.
std::string text(const Json& object, const char* key) {
  const Json* value = member(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

// kinds and bytesOf are indexed by id and must keep the same size; setId is where both grow.
struct Tokenizer::Impl {
  std::string origin;
  Normalizer normalizer;
  PreTokenizer preTokenizer;
  std::unique_ptr<BpeModel> model;
  std::vector<AddedToken> addedTokens;
  // The first searches the text as given, the second the text after normalisation.
  AddedTokenMatcher rawMatcher, normalizedMatcher;
  std::vector<int32_t> prefixIds, suffixIds;  // what the post-processor adds around a plain encode
  bool cleanUpSpaces = false;

  Vocabulary vocabulary;  // tokens as written in the file
  std::string bytes;      // what decode writes for each id...
  // Spans are offsets rather than pointers because bytes may move as it grows during loading.
  std::vector<std::pair<uint32_t, uint32_t>> bytesOf;  // ...at this offset and length
  std::vector<IdKind> kinds;                           // by id
  // Starts at the hard cap; fromJson narrows it to the file's token count before a loader reads
  // it.
  int64_t largestId = kLargestId;

  // Being noreturn, it can end a function that has to return a value, such as the compile lambda
  // in loadPreTokenizer.
  [[noreturn]] void fail(const std::string& problem) const { throw TokenizerError(origin + ": " + problem); }

  void loadModel(TokenizerFile& file);
  void loadAddedTokens(const Json& root);
  void loadNormalizer(const Json& root);
  void loadPreTokenizer(const Json& root);
  void loadPostProcessor(const Json& root);
  void loadDecoder(const Json& root);
  void setId(int64_t id, const std::string& text, IdKind kind);
};

// Records one token under its id. A second call for the same id replaces its kind and byte span;
// the earlier bytes stay in the buffer with no id pointing at them.
void Tokenizer::Impl::setId(int64_t id, const std::string& token, IdKind kind) {
  if (id < 0 || id > largestId)
    fail("token \"" + token + "\" has the id " + std::to_string(id) + ", outside 0 to " + std::to_string(largestId));
  // Ids may arrive in any order. Those skipped by the resize stay None with an empty span until a
  // token claims them.
  if (static_cast<size_t>(id) >= kinds.size()) {
    kinds.resize(id + 1, IdKind::None);
    bytesOf.resize(id + 1);
  }
  kinds[id] = kind;
  vocabulary.set(static_cast<int32_t>(id), token);
  const size_t start = bytes.size();
  // A model token outside the byte-level alphabet decodes as its own text, like an added token.
  if (kind != IdKind::Model || !appendByteLevelAsBytes(token, bytes)) {
    // A failed conversion may have appended part of the token, so the buffer goes back to its old
    // length before the plain text is added.
    bytes.resize(start);
    bytes += token;
  }
  bytesOf[id] = {static_cast<uint32_t>(start), static_cast<uint32_t>(bytes.size() - start)};
}

// Refuses settings that would make BPE give other ids than this code computes, then enters the
// vocabulary, resolves the merges to ids and builds the model. The vocabulary has to come first
// because merges name their tokens by text.
void Tokenizer::Impl::loadModel(TokenizerFile& file) {
  const Json* node = member(file.rest, "model");
  if (!node || !node->is_object()) fail("has no \"model\" object");
  const std::string type = text(*node, "type");
  // A missing type is accepted as BPE.
  if (!type.empty() && type != "BPE") fail("model type \"" + type + "\" is not supported (only BPE)");
  if (!file.hasVocab) fail("model has no \"vocab\" object");
  if (!file.hasMerges) fail("model has no \"merges\" array");

  // A dropout of 0 or null changes nothing and is let through.
  if (const Json* dropout = member(*node, "dropout"); dropout && dropout->is_number() && dropout->get<double>() > 0)
    fail("BPE dropout is not supported");
  if (flag(*node, "byte_fallback")) fail("BPE byte_fallback is not supported");
  if (!text(*node, "continuing_subword_prefix").empty() || !text(*node, "end_of_word_suffix").empty())
    fail("continuing_subword_prefix and end_of_word_suffix are not supported");

  size_t textBytes = 0;
  for (const auto& [token, id] : file.vocab) textBytes += token.size();
  // The extra room is for added tokens, which go into the same vocabulary later.
  vocabulary.reserve(file.vocab.size() + 1024, textBytes + 64 * 1024);
  bytes.reserve(textBytes);
  for (const auto& [token, id] : file.vocab) setId(id, token, IdKind::Model);

  std::vector<BpeModel::Merge> pairs;
  pairs.reserve(file.merges.size());
  std::string joined;
  // pairs keeps the order of the file, so the position of a merge is its rank.
  for (size_t rank = 0; rank < file.merges.size(); ++rank) {
    TokenizerFile::Merge& merge = file.merges[rank];
    if (merge.legacy) {
      // The older form "a b": byte-level tokens never hold a plain space.
      const std::string line = std::move(merge.left);
      // There must be exactly one space: "a b" gives "a" and "b", while "ab" and "a b c" are
      // refused.
      const size_t space = line.find(' ');
      if (space == std::string::npos || line.find(' ', space + 1) != std::string::npos)
        fail("merge " + std::to_string(rank) + " (\"" + line + "\") is not two tokens separated by one space");
      merge.left = line.substr(0, space);
      merge.right = line.substr(space + 1);
    }
    joined.assign(merge.left).append(merge.right);
    // Both halves and their concatenation must be tokens: merging "th" and "e" needs "the" as
    // well. A negative result means not found.
    const int32_t a = vocabulary.find(merge.left), b = vocabulary.find(merge.right), result = vocabulary.find(joined);
    if (a < 0 || b < 0 || result < 0) {
      // Names the first one missing, in the order left, right, joined.
      const std::string& missing = a < 0 ? merge.left : b < 0 ? merge.right : joined;
      fail("merge " + std::to_string(rank) + " (\"" + merge.left + "\" \"" + merge.right + "\") needs the token \"" +
           missing + "\", which is not in the vocabulary");
    }
    pairs.push_back({a, b, result});
  }

  // Maps each byte value to the token for its single byte-level character, the starting point of
  // BPE on raw bytes. A byte whose character is not in the vocabulary gets a negative id.
  std::array<int32_t, 256> byteTokens;
  for (unsigned b = 0; b < 256; ++b) {
    std::string character;
    base::appendUtf8(character, byteLevelCharacter(static_cast<unsigned char>(b)));
    byteTokens[b] = vocabulary.find(character);
  }
  // Stays -1 when the file names no unknown token; naming one that does not exist is an error.
  int32_t unknownId = -1;
  if (const std::string unknown = text(*node, "unk_token"); !unknown.empty()) {
    unknownId = vocabulary.find(unknown);
    if (unknownId < 0) fail("unk_token \"" + unknown + "\" is not in the vocabulary");
  }
  // Filled only with ignore_merges. The keys are raw bytes because that is how the pre-tokenizer
  // hands words over; tokens outside the byte-level alphabet have no such form and are left out.
  Vocabulary wholeWords;  // by their bytes
  if (flag(*node, "ignore_merges")) {
    wholeWords.reserve(file.vocab.size(), textBytes);
    for (const auto& [token, id] : file.vocab)
      if (auto tokenBytes = byteLevelToBytes(token)) wholeWords.set(static_cast<int32_t>(id), *tokenBytes);
  }
  model = std::make_unique<BpeModel>(byteTokens, pairs, unknownId, flag(*node, "fuse_unk"), std::move(wholeWords));
}

// Must run after loadNormalizer, since the choice of matcher depends on whether there is a
// normalizer.
void Tokenizer::Impl::loadAddedTokens(const Json& root) {
  const Json* list = member(root, "added_tokens");
  if (!list) return;
  if (!list->is_array()) fail("\"added_tokens\" is not an array");
  addedTokens.reserve(list->size());
  for (size_t i = 0; i < list->size(); ++i) {
    const Json& entry = (*list)[i];
    const Json* id = member(entry, "id");
    const std::string content = text(entry, "content");
    if (!id || !id->is_number_integer() || content.empty())
      fail("added token " + std::to_string(i) + " needs an integer \"id\" and a non-empty \"content\"");
    AddedToken token;
    token.content = content;
    token.singleWord = flag(entry, "single_word");
    token.lstrip = flag(entry, "lstrip");
    token.rstrip = flag(entry, "rstrip");
    token.special = flag(entry, "special");
    // The default is the opposite of special: a special token is looked for in the raw text unless
    // the file says otherwise.
    token.normalized = flag(entry, "normalized", !token.special);
    // Checks the range, so it has to come before the id is narrowed to 32 bits on the next line.
    setId(id->get<int64_t>(), content, token.special ? IdKind::Special : IdKind::Added);
    token.id = id->get<int32_t>();
    addedTokens.push_back(std::move(token));
  }
  // The matchers get pointers into addedTokens, so these are gathered only once the list is
  // complete and its elements no longer move.
  std::vector<const AddedToken*> raw, normalized;
  // Without a normalizer the text is the same before and after, so one matcher is enough and it
  // takes every token.
  for (const AddedToken& token : addedTokens) (token.normalized && !normalizer.empty() ? normalized : raw).push_back(&token);
  rawMatcher = AddedTokenMatcher(std::move(raw));
  normalizedMatcher = AddedTokenMatcher(std::move(normalized));
}

// Flattens nested Sequences into one list in reading order: NFD followed by a Sequence holding NFC
// gives NFD, NFC. An absent or null normalizer leaves the list empty, and encode then uses the
// text as it is.
void Tokenizer::Impl::loadNormalizer(const Json& root) {
  std::vector<NormalForm> forms;
  // A lambda cannot name itself, so it receives itself as `self` to recurse. The other loaders use
  // the same device.
  auto add = [&](auto& self, const Json& node) -> void {
    const std::string type = text(node, "type");
    if (type == "NFC") forms.push_back(NormalForm::NFC);
    else if (type == "NFD") forms.push_back(NormalForm::NFD);
    else if (type == "NFKC") forms.push_back(NormalForm::NFKC);
    else if (type == "NFKD") forms.push_back(NormalForm::NFKD);
    else if (type == "Sequence") {
      const Json* steps = member(node, "normalizers");
      if (!steps || !steps->is_array()) fail("the normalizer Sequence has no \"normalizers\" array");
      for (const Json& step : *steps) self(self, step);
    } else {
      fail("normalizer \"" + type + "\" is not supported (only NFC, NFD, NFKC, NFKD and Sequence)");
    }
  };
  if (const Json* node = member(root, "normalizer")) add(add, *node);
  normalizer = Normalizer(std::move(forms));
}

// Flattens the pre-tokenizer into the step list that PreTokenizer::runStep walks, and makes sure
// it ends with its one ByteLevel step.
void Tokenizer::Impl::loadPreTokenizer(const Json& root) {
  std::vector<PreTokenizerStep> steps;
  // Turns a regex compile error into a TokenizerError that names the tokenizer's origin.
  auto compile = [&](const std::string& pattern) {
    try {
      return std::make_unique<Regex>(pattern);
    } catch (const std::invalid_argument& e) {
      fail("the pre-tokenizer pattern does not compile: " + std::string(e.what()));
    }
  };
  auto add = [&](auto& self, const Json& node) -> void {
    const std::string type = text(node, "type");
    if (type == "Sequence") {
      const Json* list = member(node, "pretokenizers");
      if (!list || !list->is_array()) fail("the pre-tokenizer Sequence has no \"pretokenizers\" array");
      for (const Json& step : *list) self(self, step);
      return;
    }
    // runStep emits words at ByteLevel and goes no further, so a later step would be silently
    // ignored.
    if (!steps.empty() && steps.back().kind == PreTokenizerStep::Kind::ByteLevel)
      fail("pre-tokenizer steps after ByteLevel are not supported");
    PreTokenizerStep step;
    if (type == "ByteLevel") {
      step.kind = PreTokenizerStep::Kind::ByteLevel;
      step.addPrefixSpace = flag(node, "add_prefix_space");
      // With use_regex false there is no matcher, and each piece reaches BPE as one word.
      if (flag(node, "use_regex", true)) step.regex = compile(kByteLevelPattern);
    } else if (type == "Split") {
      const Json* pattern = member(node, "pattern");
      // member is asked first because operator[] on a const Json must not be given a missing key.
      // Regex wins if both are present.
      if (pattern && member(*pattern, "Regex") && (*pattern)["Regex"].is_string()) {
        step.regex = compile((*pattern)["Regex"].get<std::string>());
      } else if (pattern && member(*pattern, "String") && (*pattern)["String"].is_string()) {
        step.literal = (*pattern)["String"].get<std::string>();
      } else {
        fail("the Split pre-tokenizer has no \"pattern\" with a \"Regex\" or \"String\"");
      }
      // Splitting "a-b" at "-" gives "a", "b" for Removed, "a", "-", "b" for Isolated, "a-", "b"
      // for MergedWithPrevious and "a", "-b" for MergedWithNext. Contiguous is like Isolated but
      // joins neighbouring matches.
      static const std::pair<const char*, SplitBehavior> kBehaviors[] = {
          {"Removed", SplitBehavior::Removed},
          {"Isolated", SplitBehavior::Isolated},
          {"MergedWithPrevious", SplitBehavior::MergedWithPrevious},
          {"MergedWithNext", SplitBehavior::MergedWithNext},
          {"Contiguous", SplitBehavior::Contiguous}};
      const std::string behavior = text(node, "behavior");
      bool known = false;
      for (auto [name, value] : kBehaviors)
        if (behavior == name) step.behavior = value, known = true;
      // An absent behavior fails here too, as the empty string is not in the table.
      if (!known) fail("the Split pre-tokenizer has an unknown \"behavior\" \"" + behavior + "\"");
      step.invert = flag(node, "invert");
    } else {
      fail("pre-tokenizer \"" + type + "\" is not supported (only Split, ByteLevel and Sequence)");
    }
    steps.push_back(std::move(step));
  };
  if (const Json* node = member(root, "pre_tokenizer")) add(add, *node);
  // runStep moves on to the next index without a bounds check, so a list without a final ByteLevel
  // would run past its end.
  if (steps.empty() || steps.back().kind != PreTokenizerStep::Kind::ByteLevel)
    fail("only byte-level BPE is supported, and the pre-tokenizer does not end with a ByteLevel step");
  preTokenizer = PreTokenizer(std::move(steps));
}

// Reduces the template for a single text to two id lists, one before the text and one after it.
void Tokenizer::Impl::loadPostProcessor(const Json& root) {
  auto add = [&](auto& self, const Json& node) -> void {
    const std::string type = text(node, "type");
    if (type == "ByteLevel") return;  // only adjusts offsets
    if (type == "Sequence") {
      const Json* list = member(node, "processors");
      if (!list || !list->is_array()) fail("the post-processor Sequence has no \"processors\" array");
      for (const Json& step : *list) self(self, step);
      return;
    }
    if (type != "TemplateProcessing") fail("post-processor \"" + type + "\" is not supported");
    const Json* single = member(node, "single");
    const Json* specials = member(node, "special_tokens");
    if (!single || !single->is_array()) fail("the TemplateProcessing post-processor has no \"single\" array");
    // Pieces before the Sequence go to prefixIds and those after it to suffixIds: [CLS], Sequence,
    // [SEP] puts the id of [CLS] in front and that of [SEP] behind.
    bool afterText = false;
    for (const Json& piece : *single) {
      if (member(piece, "Sequence")) {
        afterText = true;
        continue;
      }
      const Json* special = member(piece, "SpecialToken");
      const std::string name = special ? text(*special, "id") : std::string();
      // The ids come from the template's own special_tokens table, not from the vocabulary.
      const Json* entry = specials && !name.empty() ? member(*specials, name.c_str()) : nullptr;
      const Json* ids = entry ? member(*entry, "ids") : nullptr;
      if (!ids || !ids->is_array())
        fail("the TemplateProcessing post-processor names a special token \"" + name + "\" it does not define");
      // One name may stand for several ids, which are added in order. Only the range is checked
      // here; fromJson later checks that each id names a token.
      for (const Json& id : *ids) {
        if (!id.is_number_integer() || id.get<int64_t>() < 0 || id.get<int64_t>() > largestId)
          fail("the special token \"" + name + "\" of the post-processor has a bad id");
        (afterText ? suffixIds : prefixIds).push_back(id.get<int32_t>());
      }
    }
  };
  if (const Json* node = member(root, "post_processor")) add(add, *node);
}

// A missing decoder is refused as well, because decode relies on the byte-level form of the
// tokens.
void Tokenizer::Impl::loadDecoder(const Json& root) {
  const Json* node = member(root, "decoder");
  const std::string type = node ? text(*node, "type") : std::string();
  if (type != "ByteLevel") fail("decoder \"" + type + "\" is not supported (only ByteLevel)");
}

Tokenizer Tokenizer::fromJson(std::string_view json, const std::string& origin,
                              std::optional<std::string_view> configJson) {
  auto impl = std::make_unique<Impl>();
  // Set before anything can fail, since fail puts it in front of each message.
  impl->origin = origin;
  TokenizerFile file;
  try {
    file = readTokenizerFile(json);
  } catch (const std::invalid_argument& e) {
    impl->fail(e.what());
  }
  const Json& root = file.rest;
  if (!root.is_object()) impl->fail("not a JSON object");
  const Json* added = member(root, "added_tokens");
  // Must come before the loaders: setId and loadPostProcessor check ids against it. A token listed
  // in both places counts twice, which only loosens the bound.
  impl->largestId = largestIdFor(file.vocab.size() + (added && added->is_array() ? added->size() : 0));
  impl->loadNormalizer(root);
  impl->loadPreTokenizer(root);
  impl->loadModel(file);
  impl->loadAddedTokens(root);
  impl->loadPostProcessor(root);
  impl->loadDecoder(root);
  // Waits until the model and the added tokens have filled kinds, so an id from either source is
  // recognised.
  for (const auto* list : {&impl->prefixIds, &impl->suffixIds})
    for (int32_t id : *list)
      if (static_cast<size_t>(id) >= impl->kinds.size() || impl->kinds[id] == IdKind::None)
        impl->fail("the post-processor adds the id " + std::to_string(id) + ", which names no token");

  // The configuration may be absent, but one that is given and does not parse is an error.
  if (configJson) {
    std::string problem;
    std::optional<Json> config = base::parseJson(*configJson, &problem);
    if (!config) throw TokenizerError(origin + ": tokenizer_config.json beside it is not valid JSON: " + problem);
    impl->cleanUpSpaces = flag(*config, "clean_up_tokenization_spaces");
  }
  return Tokenizer(std::move(impl));
}

// A missing tokenizer file throws, while a missing tokenizer_config.json just leaves space
// clean-up off.
Tokenizer Tokenizer::fromFile(const std::string& path) {
  auto json = base::readFile(path, size_t(1) << 30);
  if (!json) throw TokenizerError("Could not read the tokenizer file " + path);
  std::optional<std::string> config = base::readFile(base::joinPath(base::parentFolder(path), "tokenizer_config.json"));
  std::optional<std::string_view> configView;
  // The view points into config, which outlives the call; the tokenizer keeps only a flag from it.
  if (config) configView = *config;
  return fromJson(*json, path, configView);
}

Tokenizer Tokenizer::fromFolder(const std::string& folder) { return fromFile(base::joinPath(folder, "tokenizer.json")); }

// These members are defined here because unique_ptr needs the complete Impl to destroy it. A
// moved-from tokenizer has no Impl and may only be assigned to or destroyed.
Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

std::vector<int32_t> Tokenizer::encode(std::string_view text) const {
  std::vector<int32_t> ids;
  // Guesses one id for every three bytes. A wrong guess costs a reallocation or some memory, not
  // correctness.
  ids.reserve(text.size() / 3 + 4);
  encode(text, ids);
  return ids;
}

// Appends to `ids` without clearing it, so a caller can gather several texts in one vector.
void Tokenizer::encode(std::string_view text, std::vector<int32_t>& ids) const {
  const Impl& t = *impl_;
  std::string repaired;
  if (!base::isValidUtf8(text)) {
    base::appendWithReplacement(text, repaired);
    // From here text views repaired, which therefore has to live until the end of the call.
    text = repaired;
  }
  ids.insert(ids.end(), t.prefixIds.begin(), t.prefixIds.end());

  // The scratch objects belong to this call because a regex matcher holds the state of one search
  // and cannot be shared between threads.
  PreTokenizer::Scratch preScratch(t.preTokenizer);
  BpeModel::Scratch bpeScratch;
  // Reused for each raw piece. The piece viewing it is fully encoded before the next one
  // overwrites it.
  std::string normalized;
  auto onWord = [&](std::string_view word) { t.model->encodeWord(word, bpeScratch, ids); };
  auto onToken = [&](const AddedToken& token) { ids.push_back(token.id); };
  auto onNormalizedText = [&](std::string_view piece) { t.preTokenizer.run(piece, preScratch, onWord); };
  // Sees only text between raw added tokens, so those tokens are not normalised. With a raw token
  // "<s>", the text "<s>Hi" gives its id first and then sends "Hi" through here.
  auto onRawText = [&](std::string_view piece) {
    if (t.normalizer.apply(piece, normalized)) piece = normalized;
    if (t.normalizedMatcher.empty()) onNormalizedText(piece);
    else t.normalizedMatcher.split(piece, onNormalizedText, onToken);
  };
  if (t.rawMatcher.empty()) onRawText(text);
  else t.rawMatcher.split(text, onRawText, onToken);

  ids.insert(ids.end(), t.suffixIds.begin(), t.suffixIds.end());
}

// Joins the bytes of all kept ids before looking at UTF-8, because one character may be spread
// over several tokens: "é" is C3 A9, and neither byte is valid alone.
std::string Tokenizer::decode(std::span<const int32_t> ids, bool skipSpecialTokens) const {
  const Impl& t = *impl_;
  std::string bytes;
  for (int32_t id : ids) {
    // Comes before the skip and the table reads, so an unknown id throws even when special tokens
    // are being left out.
    if (id < 0 || static_cast<size_t>(id) >= t.kinds.size() || t.kinds[id] == IdKind::None)
      throw TokenizerError("token id " + std::to_string(id) + " is not in the vocabulary");
    if (skipSpecialTokens && t.kinds[id] == IdKind::Special) continue;
    bytes.append(t.bytes, t.bytesOf[id].first, t.bytesOf[id].second);
  }
  std::string text;
  // Bytes that still do not form valid UTF-8, such as a character cut off at the end, are replaced
  // rather than reported.
  if (base::isValidUtf8(bytes)) text = std::move(bytes);
  else base::appendWithReplacement(bytes, text);
  return t.cleanUpSpaces ? cleanUpTokenizationSpaces(std::move(text)) : text;
}

// Expects the spelling used in the file, so a byte-level token has to be given in its byte-level
// characters, not as decoded text.
std::optional<int32_t> Tokenizer::tokenToId(std::string_view token) const {
  const int32_t id = impl_->vocabulary.find(token);
  if (id < 0) return std::nullopt;
  return id;
}

// Returns the token as the file writes it, which can differ from what decode gives for the same
// id. Holes and ids out of range give nullopt.
std::optional<std::string> Tokenizer::idToToken(int32_t id) const {
  if (id < 0 || static_cast<size_t>(id) >= impl_->kinds.size() || impl_->kinds[id] == IdKind::None) return std::nullopt;
  return std::string(impl_->vocabulary.text(id));
}

// Unlike decode, answers false for an unknown id instead of throwing.
bool Tokenizer::isSpecialToken(int32_t id) const {
  return id >= 0 && static_cast<size_t>(id) < impl_->kinds.size() && impl_->kinds[id] == IdKind::Special;
}

// One more than the highest id in use, holes included: ids 0, 1 and 5 give 6.
size_t Tokenizer::vocabularySize() const { return impl_->kinds.size(); }

}  // namespace ferrule
