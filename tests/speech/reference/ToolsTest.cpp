// model-run and speech-decode as programs over a converted checkpoint, and
// the .npy files model-run reads and writes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "speech/runtime/Model.h"
#include "tests/speech/reference/CheckpointFixture.h"
#include "tools/speech/runtime/convert-qwen3-tts/Converter.h"
#include "tools/speech/runtime/model-run/Npy.h"

using namespace speech::runtime;
using parity_test::scratch;

namespace {

// The build passes the folder of the built programs as a macro, so the tests start the programs by
// path and need them built first.
const std::string BIN = TARNWELL_BIN_DIR;

// The converted repository is shared by the tests that need it: the first caller converts and
// later callers find the folder. The folder's existence alone decides this, so changed checkpoint
// arguments need a new folder name to take effect.
std::string convertedFp16() {
  const std::string out = scratch() / "tools-fp16";
  if (!base::isFolder(out))
    tools::convertCheckpoint(
        parity_test::checkpoint("mixed", "--seed 3 --shards 3 --dtypes mixed --tokenizer-files vocab"), out,
        tools::WeightFormat::fp16);
  return out;
}

// Exit status and output of a command.
std::pair<int, std::string> run(const std::string& command) {
  std::string output;
  // Standard error joins standard output here, because the tests look for error messages in the
  // returned text.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // The pipe is read to its end before pclose waits for the command, so a command with much output
  // cannot block on a full pipe.
  return {WEXITSTATUS(pclose(pipe)), output};
}

TEST(Npy, RoundTripsEveryTypeAndRefusesBadFiles) {
  // Each round overwrites the same a.npy. The code after the loops relies on the last round, which
  // leaves an int32 array of shape [1, 3, 1, 2].
  for (ElementType type : {ElementType::float16, ElementType::float32, ElementType::int32})
    for (const Shape& shape : {Shape{5}, Shape{1, 3, 1, 2}}) {
      MultiArray array(shape, type);
      // The values run -2, -0.5, 1, 2.5 and so on. An int32 array cannot hold the fractions, so
      // the check below compares with what the array stored and not with this formula.
      for (int64_t i = 0; i < array.count(); ++i) array.setValue(i, double(i) * 1.5 - 2);
      const std::string path = scratch() / "a.npy";
      tools::writeNpy(array, path);
      const std::string bytes = *base::readFile(path);
      EXPECT_EQ((bytes.find('\n') + 1) % 64, 0u);  // the header is padded to 64 bytes
      MultiArray back = tools::readNpy(path);
      EXPECT_EQ(back.shape(), shape);
      EXPECT_EQ(back.elementType(), type);
      for (int64_t i = 0; i < array.count(); ++i) EXPECT_EQ(back.value(i), array.value(i));
    }
  // This is the int32 file of six values, 24 data bytes. Cutting 4 bytes below leaves 20 for a
  // shape that needs 24, and the text <i4 can be found in its header.
  const std::string good = *base::readFile(scratch() / "a.npy");
  struct Case {
    std::string bytes, message;
  } cases[] = {
      {"PK\x03\x04 not numpy", "not a .npy file"},
      {good.substr(0, good.size() - 4), "data bytes for shape"},
      {[&] {
         std::string b = good;
         // The replacement is as long as the text it replaces, so the header length stays right
         // and the dtype is the one thing wrong with the file.
         b.replace(b.find("<i4"), 3, "<i8");
         return b;
       }(),
       "dtype <i8 is not supported"},
      {[&] {
         std::string b = good;
         // The space after True keeps the header at its old length.
         b.replace(b.find("False"), 5, "True ");
         return b;
       }(),
       "Fortran order"},
  };
  for (const Case& c : cases) {
    const std::string path = scratch() / "bad.npy";
    base::replaceFile(path, c.bytes);
    // If nothing is thrown the message stays empty, and the search for the expected text then
    // fails the test.
    std::string message;
    try {
      tools::readNpy(path);
    } catch (const tools::NpyError& error) {
      message = error.what();
    }
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
  }
}

TEST(ModelRun, OnePredictionFromNpyInputsToNpyOutputs) {
  const std::string model =
      convertedFp16() + "/qwen3_tts/code_decoder/12hz-0.6b-customvoice/W8A16-stateful/CodeDecoder.mlmodelc";
  auto loaded = Model::load(model);
  FeatureMap inputs;
  std::string arguments;
  // Each input is built twice with the same values: as a file for the program and as an array in
  // the model's own type for the prediction in this process.
  for (const FeatureDescription& input : loaded->description().inputs) {
    // float32 files for the model's half-float inputs: model-run converts.
    MultiArray array(input.shape, input.type == ElementType::int32 ? ElementType::int32 : ElementType::float32);
    for (int64_t i = 0; i < array.count(); ++i)
      array.setValue(i, input.name == "input_embeds"           ? std::sin(double(i))
                        : input.name == "kv_cache_update_mask" ? i == 0
                                                               : 0);
    // With the masks set above, this describes an empty cache at position 0: slot 0 is open and
    // the other slots are closed with -10000.
    if (input.name == "key_padding_mask")
      for (int64_t i = 1; i < array.count(); ++i) array.setValue(i, -10000);
    tools::writeNpy(array, scratch() / (input.name + ".npy"));
    arguments += " --input " + input.name + "=" + scratch() / (input.name + ".npy");
    // Going through value and setValue rounds the float32 numbers to the declared type here, as
    // the program has to do when it reads the files.
    MultiArray declared(input.shape, input.type);
    for (int64_t i = 0; i < array.count(); ++i) declared.setValue(i, array.value(i));
    inputs[input.name] = declared;
  }
  auto [status, output] = run(BIN + "/model-run --model " + model + arguments + " --out " + scratch() / "outputs");
  ASSERT_EQ(status, 0) << output;
  FeatureMap want = loaded->predict(inputs);
  for (const auto& [name, array] : want) {
    MultiArray got = tools::readNpy(scratch() / ("outputs/" + name + ".npy"));
    ASSERT_EQ(got.shape(), array.shape()) << name;
    // The comparison is exact, because the program and this process run the same model on the same
    // rounded inputs.
    for (int64_t i = 0; i < array.count(); ++i) ASSERT_EQ(got.value(i), array.value(i)) << name << " " << i;
  }

  // The array is a valid file with a shape the model does not declare, so the program must get as
  // far as comparing shapes and then exit with status 1.
  MultiArray wrong({1, 5}, ElementType::float32);
  tools::writeNpy(wrong, scratch() / "wrong.npy");
  auto [failed, message] = run(BIN + "/model-run --model " + model +
                               " --input input_embeds=" + scratch() / "wrong.npy" + " --out " + scratch() / "outputs");
  EXPECT_EQ(failed, 1);
  EXPECT_NE(message.find("input input_embeds has shape [1, 5]"), std::string::npos) << message;
}

// The samples of a 32-bit float WAV file.
std::vector<float> wavSamples(const std::string& path) {
  const std::string bytes = *base::readFile(path, size_t(1) << 30);
  // The first 12 bytes are the RIFF tag, the file size and the WAVE tag. Chunks follow, each with
  // a four-byte name and a four-byte size before its data.
  size_t at = 12;
  while (at + 8 <= bytes.size()) {
    uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (bytes.compare(at, 4, "data") == 0) {
      std::vector<float> samples(size / 4);
      std::memcpy(samples.data(), bytes.data() + at + 8, samples.size() * 4);
      return samples;
    }
    // Chunks start at even offsets, so an odd size is followed by a padding byte: a chunk of 3
    // bytes moves the position by 8 + 3 + 1 = 12.
    at += 8 + size + (size & 1);
  }
  // A file with no data chunk gives no samples, which the caller notices by the sample count.
  return {};
}

TEST(SpeechDecode, DecodesACodeSequenceAsTheOfficialDecoderDoes) {
  // These arguments equal those in convertedFp16, so the reference audio and the converted
  // repository come from the same weights.
  const std::string checkpoint =
      parity_test::checkpoint("mixed", "--seed 3 --shards 3 --dtypes mixed --tokenizer-files vocab");
  const base::Json cases = parity_test::referenceCases(checkpoint, "speech")["speech_decoder"];
  base::replaceFile(scratch() / "codes.json", cases["codes"].dump());
  const std::string wav = scratch() / "decoded.wav";
  auto [status, output] =
      run(BIN + "/speech-decode --repo " + convertedFp16() + " --codes " + scratch() / "codes.json" + " --out " + wav);
  ASSERT_EQ(status, 0) << output;
  std::vector<float> samples = wavSamples(wav);
  ASSERT_EQ(samples.size(), cases["audio"].size());
  // This keeps the largest absolute difference over the samples, so one bad sample is enough to
  // fail and cannot be averaged away.
  double error = 0;
  for (size_t i = 0; i < samples.size(); ++i)
    error = std::max(error, std::fabs(double(samples[i]) - cases["audio"][i].get<double>()));
  EXPECT_LT(error, 4e-3);  // the fp16 tolerance of the parity test

  // This is one frame with three codes. The program counts frames from 0 in its message.
  base::replaceFile(scratch() / "short.json", "[[1, 2, 3]]");
  auto [failed, message] =
      run(BIN + "/speech-decode --repo " + convertedFp16() + " --codes " + scratch() / "short.json" + " --out " + wav);
  EXPECT_EQ(failed, 1);
  EXPECT_NE(message.find("frame 0 is not 16 codes"), std::string::npos) << message;
}

}  // namespace
