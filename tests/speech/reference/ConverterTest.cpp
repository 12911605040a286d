// The converter's refusals: each bad checkpoint fails with a message naming
// the tensor or file, and leaves nothing at --out nor beside it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "speech/generation/Qwen3ModelIds.h"
#include "speech/runtime/Model.h"
#include "tests/speech/reference/CheckpointFixture.h"
#include "tools/speech/runtime/convert-qwen3-tts/Converter.h"

namespace fs = std::filesystem;
using base::Json;
using parity_test::checkpoint;
using parity_test::scratch;

namespace {

// Calls share one folder, made on first use, so a test must damage a copy and not this one. Two
// shards give it the index file that shardOf reads.
std::string bf16Checkpoint() { return checkpoint("bf16", "--seed 4 --shards 2 --tokenizer-files json"); }

std::string readAll(const std::string& path) { return *base::readFile(path, size_t(1) << 30); }
// The temporary stream closes at the end of the statement, so the bytes are written out before the
// caller's next step reads the file.
void writeAll(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The header of a safetensors file and where its data starts.
Json header(const std::string& bytes, size_t& dataStart) {
  // The file opens with a 64-bit little-endian header length, then the JSON header, then the
  // tensor data. A length of 100 puts the data at byte 108. The plain copy relies on a
  // little-endian host.
  uint64_t length = 0;
  std::memcpy(&length, bytes.data(), 8);
  dataStart = 8 + length;
  return Json::parse(bytes.substr(8, length));
}

// The shard holding `tensor` in a sharded checkpoint.
std::string shardOf(const std::string& folder, const std::string& tensor) {
  Json index = Json::parse(readAll(folder + "/model.safetensors.index.json"));
  return folder + "/" + index["weight_map"][tensor].get<std::string>();
}

// Sets the first element of a BF16 tensor to `bits`.
void setFirstValue(const std::string& folder, const std::string& tensor, uint16_t bits) {
  const std::string path = shardOf(folder, tensor);
  std::string bytes = readAll(path);
  size_t start = 0;
  Json h = header(bytes, start);
  // data_offsets count from the start of the data, not of the file: with data at 108, an offset of
  // 64 means byte 172.
  size_t at = start + h[tensor]["data_offsets"][0].get<size_t>();
  // The low byte goes first: 0x47C3 is stored as C3, 47. As BF16 it is 1.5234375 times 2 to the
  // 16th, or 99840, above the largest half float, 65504.
  bytes[at] = char(bits & 0xFF);
  bytes[at + 1] = char(bits >> 8);
  writeAll(path, bytes);
}

// Replaces text of the same length in a file (a tensor's name in a header).
void replaceInFile(const std::string& path, const std::string& from, const std::string& to) {
  std::string bytes = readAll(path);
  size_t at = bytes.find(from);
  // A failed ASSERT returns from this helper only: the file stays as it was and the calling test
  // runs on, already marked as failed.
  ASSERT_NE(at, std::string::npos) << from;
  // Only the first match changes. Equal lengths keep the stored header length and the data offsets
  // valid, so the converter meets the intended damage and not a broken header.
  bytes.replace(at, from.size(), to);
  writeAll(path, bytes);
}

TEST(ConvertQwen3TTS, BadCheckpointsFailNamingTheTensorOrFileAndLeaveNothing) {
  const std::string head = "talker.codec_head.weight";
  struct Case {
    const char* what;
    std::function<void(const std::string&)> damage;
    std::string message;  // part of the error
  } cases[] = {
      {"a missing tensor",
       [&](const std::string& f) {
         // The shard goes first, because shardOf looks the tensor up in the index under its old
         // name. Renaming it in both places makes the two agree that the tensor does not exist.
         replaceInFile(shardOf(f, head), "\"" + head + "\"", "\"talker.codec_head.weighs\"");
         replaceInFile(f + "/model.safetensors.index.json", "\"" + head + "\"", "\"talker.codec_head.weighs\"");
       },
       "tensor " + head + " is missing"},
      {"a wrong shape",
       [](const std::string& f) {
         // Only the configuration changes. The stored embedding keeps its width of 32, so it no
         // longer fits the shape expected from the configuration.
         replaceInFile(f + "/config.json", "\"text_hidden_size\": 32", "\"text_hidden_size\": 16");
       },
       "tensor talker.model.text_embedding.weight has shape [151936, 32], expected [151936, 16]"},
      {"a corrupt header",
       [&](const std::string& f) {
         std::string bytes = readAll(shardOf(f, head));
         // Byte 8 is the opening brace of the JSON header; the length before it stays correct, so
         // it is the parsing that fails.
         bytes[8] = '!';
         writeAll(shardOf(f, head), bytes);
       },
       "corrupt safetensors header"},
      {"a header longer than its file",
       [&](const std::string& f) {
         std::string bytes = readAll(shardOf(f, head));
         // Byte 6 of the little-endian length is worth 2 to the 48th, far more than the file
         // holds.
         bytes[6] = 1;
         writeAll(shardOf(f, head), bytes);
       },
       "length beyond the file"},
      {"a shard listed but absent", [&](const std::string& f) { fs::remove(shardOf(f, head)); },
       base::lastComponent(shardOf(bf16Checkpoint(), head)) + ": shard listed in"},
      {"a value beyond half floats",
       [&](const std::string& f) { setFirstValue(f, "talker.model.norm.weight", 0x47C3); },  // 99840
       "tensor talker.model.norm.weight holds 99840"},
      {"no speech tokenizer", [](const std::string& f) { fs::remove(f + "/speech_tokenizer/model.safetensors"); },
       "speech_tokenizer/model.safetensors: cannot open"},
  };
  for (const Case& c : cases) {
    const std::string copy = scratch() / "damaged", out = scratch() / "out";
    // Each case starts from a fresh copy, so the damage of one case cannot cause the error
    // expected of the next.
    test_support::removeTree(copy);
    fs::copy(bf16Checkpoint(), copy, fs::copy_options::recursive);
    c.damage(copy);
    // Stays empty if the conversion succeeds, and then the search for the expected text fails the
    // test.
    std::string message;
    try {
      tools::convertCheckpoint(copy, out, tools::WeightFormat::w8);
    } catch (const tools::ConversionError& error) {
      message = error.what();
    }
    EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
    EXPECT_FALSE(fs::exists(out)) << c.what;
    // Looks beside the output too, since a conversion that stops halfway could leave its partial
    // folder there under another name.
    for (const auto& entry : fs::directory_iterator(scratch().path()))
      EXPECT_EQ(entry.path().filename().string().find("out.partial"), std::string::npos) << c.what;
  }
}

TEST(ConvertQwen3TTS, WritesTheCheckpointsIdsAndSizesAndRefusesAnExistingFolder) {
  const std::string out = scratch() / "ids";
  tools::convertCheckpoint(bf16Checkpoint(), out, tools::WeightFormat::fp16);
  // The folder names below say W8A16 even though this conversion writes fp16 weights: the path
  // does not follow the weight format.
  const std::string models = out + "/qwen3_tts/";
  Json code = Json::parse(
      readAll(models + "code_decoder/12hz-0.6b-customvoice/W8A16-stateful/CodeDecoder.mlmodelc/model.json"))["config"];
  EXPECT_EQ(code["speakers"]["ono-anna"], 2873);
  EXPECT_EQ(code["dialects"], (Json{{"eric", 2080}, {"dylan", 2081}}));
  EXPECT_EQ(code["languages"]["chinese"], 2055);
  EXPECT_EQ(code["codec_ids"]["eos"], 2150);
  EXPECT_EQ(code["head_dim"], 32);
  Json text = Json::parse(
      readAll(models + "text_projector/12hz-0.6b-customvoice/W8A16/TextProjector.mlmodelc/model.json"))["config"];
  EXPECT_EQ(text["text_ids"], (Json{{"pad", 151671}, {"bos", 151672}, {"eos", 151673}}));
  auto speech =
      speech::runtime::Model::load(models + "speech_decoder/12hz-0.6b-customvoice/W8A16/SpeechDecoder.mlmodelc");
  EXPECT_EQ(speech->description().input("pre_conv_context")->shape, (speech::runtime::Shape{1, 48, 1, 2}));
  EXPECT_TRUE(base::fileExists(out + "/tokenizer.json"));
  // What the engine reads from there.
  const speech::Qwen3ModelIds ids = speech::Qwen3ModelIds::fromModelFolders(
      models + "code_decoder/12hz-0.6b-customvoice/W8A16-stateful/CodeDecoder.mlmodelc",
      models + "text_projector/12hz-0.6b-customvoice/W8A16/TextProjector.mlmodelc");
  // The speaker's dialect wins over the language: dylan with chinese gives 2081, not the 2055
  // listed for chinese.
  EXPECT_EQ(ids.languageId(speech::Qwen3Speaker::dylan, speech::Qwen3Language::chinese), 2081);
  EXPECT_EQ(ids.textEos, 151673);

  std::string message;
  try {
    // Repeats the first call exactly, so the folder that call left behind is the only reason to
    // refuse.
    tools::convertCheckpoint(bf16Checkpoint(), out, tools::WeightFormat::fp16);
  } catch (const tools::ConversionError& error) {
    message = error.what();
  }
  EXPECT_NE(message.find("already exists"), std::string::npos) << message;
}

TEST(ConvertQwen3TTS, RefusesAPredictorNarrowerThanTheTalker) {
  const std::string narrow = checkpoint("narrow", "--seed 5 --predictor-width 32");
  std::string message;
  try {
    tools::convertCheckpoint(narrow, scratch() / "narrow-out", tools::WeightFormat::w8);
  } catch (const tools::ConversionError& error) {
    message = error.what();
  }
  // The message has to name the projection that a predictor of another width than the talker
  // involves, not just report a failure.
  EXPECT_NE(message.find("small_to_mtp_projection"), std::string::npos) << message;
  EXPECT_FALSE(fs::exists(scratch() / "narrow-out"));
}

}  // namespace
