/*
 * Writes tiny table models into temporary folders, loads them back and checks predictions, output
 * placement and error texts. The writer helpers produce a 5 x 4 table as half floats or as 4-bit
 * values with scales. The load-failure tests then damage the files or edit model.json and compare
 * the message thrown, together with its repairable flag. That flag separates the two kinds of
 * error checked here: a bad folder is repairable, a bad argument to predict is not. Table entries
 * are simple binary fractions, so results are compared exactly.
 */
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/Files.h"
#include "base/Json.h"
#include "speech/runtime/Kernels.h"
#include "speech/runtime/Model.h"
#include "speech/runtime/ModelFolderWriter.h"
#include "tests/support/TempFolder.h"

using test_support::TempFolder;
using namespace speech::runtime;
using speech::ComputeUnits;
using ::testing::HasSubstr;

namespace {

// An embedder of 5 rows of 4 values, its table still to add.
void declareTable(ModelFolderWriter& writer) {
  writer.setDescription("test table");
  // These two values must agree with the {5, 4} shape of the tensor added later: loading compares
  // the tensor against the shape it expects and refuses a mismatch.
  writer.config()["rows"] = 5;
  writer.config()["width"] = 4;
  writer.addInput("input_ids", ElementType::int32, {1});
  // The row width sits on the second axis, 4 here. Loading checks this declaration against the
  // shape the architecture itself gives.
  writer.addOutput("input_embeds", ElementType::float16, {1, 4, 1, 1});
}

// A 5 x 4 half-float table: row r holds r + c / 8.
std::string writeEmbedder(const std::string& folder) {
  ModelFolderWriter writer(folder, "embedder");
  declareTable(writer);
  std::vector<Float16> table;
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 4; ++c) table.push_back(toHalf(float(r) + float(c) / 8));
  // 20 half floats take 40 bytes, the size that the weight.bin and tensor size cases below count
  // on. As the first tensor added, it is the one those cases edit as tensors[0].
  writer.addTensor("embedding.weight", WeightType::float16, {5, 4}, table.data());
  writer.finish();
  return folder;
}

// The same table in 4-bit values, one scale of 0.5 per `group` values of a
// row: row r holds (r + c - 4) / 2. `scaleColumns` overrides the number of
// scales a row (a damaged table).
std::string writeFourBitEmbedder(const std::string& folder, int64_t group, int64_t scaleColumns = 0) {
  ModelFolderWriter writer(folder, "embedder");
  declareTable(writer);
  std::vector<int8_t> values;
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 4; ++c) values.push_back(int8_t(r + c - 4));
  // 20 values at two a byte fill 10 bytes.
  std::vector<uint8_t> packed(10);
  // Packing uses the requested group even when scaleColumns is overridden, so an override changes
  // the scales tensor and leaves the packed weights as they were.
  packInt4(values.data(), 20, group, packed.data());
  writer.addTensor("embedding.weight", WeightType::int4, {5, 4}, packed.data());
  // Zero means no override: groups of 2 give two scales a row, groups of 4 give one.
  if (scaleColumns == 0) scaleColumns = 4 / group;
  std::vector<Float16> scales(size_t(5 * scaleColumns), toHalf(0.5f));
  // Added after the weights, so it is tensors[1] in model.json; the case without scales renames it
  // by that index.
  writer.addTensor("embedding.scales", WeightType::float16, {5, scaleColumns}, scales.data());
  writer.finish();
  return folder;
}

MultiArray ids(int32_t id) {
  MultiArray array({1}, ElementType::int32);
  array.data<int32_t>()[0] = id;
  return array;
}

// The default message stands for a load that threw nothing, so a case that loads by mistake shows
// "(loaded)" in the failed comparison instead of an empty text.
struct LoadFailure {
  std::string message = "(loaded)";
  bool repairable = false;
};

// Turns the outcome of a load into values to compare. Exceptions other than RuntimeError pass
// through and fail the test that called it.
LoadFailure loadFailure(const std::string& folder) {
  try {
    Model::load(folder);
  } catch (const RuntimeError& error) {
    return {error.what(), error.repairable()};
  }
  return {};
}

// Rewrites model.json through the given edit and leaves weight.bin alone, so the two can be made
// to disagree. The folder must already hold a valid model.json, as the read and parse results are
// dereferenced directly. The return type has to stay void for ASSERT_TRUE to compile, and a failed
// assertion leaves this helper but not its caller.
void editJson(const std::string& folder, const std::function<void(base::Json&)>& edit) {
  std::string path = folder + "/model.json";
  base::Json root = *base::parseJson(*base::readFile(path));
  edit(root);
  ASSERT_TRUE(base::replaceFile(path, root.dump()));
}

TEST(Model, LoadsDescribesAndPredicts) {
  TempFolder temp;
  auto model = Model::load(writeEmbedder(temp / "Table.mlmodelc"), {ComputeUnits::cpuAndNeuralEngine});
  EXPECT_EQ(model->configuration().computeUnits, ComputeUnits::cpuAndNeuralEngine);
  const ModelDescription& description = model->description();
  EXPECT_EQ(description.architecture, "embedder");
  EXPECT_EQ(description.text, "test table");
  ASSERT_NE(description.input("input_ids"), nullptr);
  EXPECT_EQ(description.input("input_ids")->type, ElementType::int32);
  ASSERT_NE(description.output("input_embeds"), nullptr);
  EXPECT_EQ(description.output("input_embeds")->shape, (Shape{1, 4, 1, 1}));
  EXPECT_EQ(description.output("nothing"), nullptr);
  EXPECT_TRUE(description.states.empty());

  FeatureMap outputs = model->predict({{"input_ids", ids(3)}});
  // The reference points into outputs, which has to outlive the checks below.
  const MultiArray& embeds = outputs.at("input_embeds");
  ASSERT_EQ(embeds.shape(), (Shape{1, 4, 1, 1}));
  // Row 3 reads 3, 3.125, 3.25, 3.375; half floats hold these exactly, so no tolerance is needed.
  for (int c = 0; c < 4; ++c) EXPECT_EQ(embeds.value(c), 3 + c / 8.0);
}

TEST(Model, WritesIntoTheCallersArrays) {
  TempFolder temp;
  auto model = Model::load(writeEmbedder(temp / "Table.mlmodelc"));
  MultiArray kept({1, 4, 1, 1}, ElementType::float16);
  // The map entry and kept share one buffer, which is how the result can be read through kept
  // after the call.
  FeatureMap outputs{{"input_embeds", kept}};
  model->predict({{"input_ids", ids(2)}}, outputs);
  // An equal pointer shows that predict filled the given array rather than putting a new one in
  // the map.
  EXPECT_EQ(outputs.at("input_embeds").dataPointer(), kept.dataPointer());
  EXPECT_EQ(kept.value(1), 2.125);

  // A strided output array (every other element of a buffer) is filled through its strides.
  std::vector<Float16> buffer(8, 0x7777);
  // Strides count elements, not bytes: the step of 2 on the second axis puts the four values at
  // buffer positions 0, 2, 4 and 6. The filler at the odd positions must survive the call.
  MultiArray strided = MultiArray::wrap(buffer.data(), {1, 4, 1, 1}, ElementType::float16, {8, 2, 1, 1});
  FeatureMap stridedOutputs{{"input_embeds", strided}};
  model->predict({{"input_ids", ids(1)}}, stridedOutputs);
  EXPECT_EQ(buffer, (std::vector<Float16>{toHalf(1), 0x7777, toHalf(1.125f), 0x7777, toHalf(1.25f), 0x7777,
                                          toHalf(1.375f), 0x7777}));
}

TEST(Model, RejectsBadInputs) {
  TempFolder temp;
  auto model = Model::load(writeEmbedder(temp / "Table.mlmodelc"));
  struct Case {
    const char* label;
    FeatureMap inputs;
    FeatureMap outputs;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"missing", {}, {}, "Missing input 'input_ids'"},
      {"wrong type", {{"input_ids", MultiArray({1}, ElementType::float32)}}, {},
       "Input 'input_ids' is float32 [1], the model takes int32 [1]"},
      {"wrong shape", {{"input_ids", MultiArray({2}, ElementType::int32)}}, {},
       "Input 'input_ids' is int32 [2], the model takes int32 [1]"},
      {"id past the table", {{"input_ids", ids(5)}}, {}, "input_ids value 5 is outside the table (0 to 4)"},
      {"negative id", {{"input_ids", ids(-1)}}, {}, "input_ids value -1 is outside the table (0 to 4)"},
      {"wrong output array", {{"input_ids", ids(0)}}, {{"input_embeds", MultiArray({4}, ElementType::float16)}},
       "Output array 'input_embeds' is float16 [4], the model gives float16 [1, 4, 1, 1]"},
  };
  for (const Case& c : cases) {
    // predict takes the output map by mutable reference while the cases are const, so each run
    // works on a copy.
    FeatureMap outputs = c.outputs;
    try {
      model->predict(c.inputs, outputs);
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << c.label << ": no error";
    } catch (const RuntimeError& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.label;
      EXPECT_FALSE(error.repairable()) << c.label;  // a caller's mistake, not a damaged folder
    }
  }
}

TEST(Model, LoadErrorsNameTheFile) {
  struct Case {
    const char* label;
    std::function<void(const std::string& folder)> damage;
    std::string expected;  // with FOLDER standing for the model folder
  };
  const std::vector<Case> cases = {
      {"no folder", [](const std::string& f) { std::filesystem::remove_all(f); }, "Could not open FOLDER"},
      {"no model.json", [](const std::string& f) { std::filesystem::remove(f + "/model.json"); },
       "Could not open FOLDER/model.json"},
      {"not JSON", [](const std::string& f) { base::replaceFile(f + "/model.json", "{\"format\": 1,"); },
       "Could not open FOLDER/model.json: not valid JSON"},
      {"no weight.bin", [](const std::string& f) { std::filesystem::remove(f + "/weight.bin"); },
       "Could not open FOLDER/weight.bin: No such file or directory"},
      {"truncated weight.bin", [](const std::string& f) { std::filesystem::resize_file(f + "/weight.bin", 30); },
       "weight.bin is truncated: FOLDER/weight.bin holds 30 bytes, model.json records 40"},
      {"longer weight.bin", [](const std::string& f) { std::filesystem::resize_file(f + "/weight.bin", 41); },
       "weight.bin has the wrong size: FOLDER/weight.bin holds 41 bytes, model.json records 40"},
      {"damaged weight.bin",
       [](const std::string& f) {
         // Opening for both reading and writing keeps the existing contents; output mode alone
         // would truncate the file and trip the size check instead of the checksum.
         std::fstream file(f + "/weight.bin", std::ios::in | std::ios::out | std::ios::binary);
         // Byte 6 begins the fourth half float, 0.375, whose low byte is zero, so the new byte
         // does change the data while the size stays 40. The stream closes when the lambda ends,
         // before the folder is loaded.
         file.seekp(6);
         file.put('\x55');
       },
       "weight.bin is damaged: FOLDER/weight.bin does not match the checksum in model.json"},
      {"weight.bin is a folder",
       [](const std::string& f) {
         std::filesystem::remove(f + "/weight.bin");
         std::filesystem::create_directory(f + "/weight.bin");
       },
       "weight.bin could not be read: FOLDER/weight.bin is not a regular file"},
      {"missing tensor",
       [](const std::string& f) { editJson(f, [](base::Json& j) { j["tensors"][0]["name"] = "table.weight"; }); },
       "Could not open FOLDER: model.json has no tensor 'embedding.weight'"},
      {"tensor of the wrong size",
       [](const std::string& f) { editJson(f, [](base::Json& j) { j["tensors"][0]["bytes"] = 38; }); },
       "Could not open FOLDER/model.json: tensor 'embedding.weight' records 38 bytes, its shape [5, 4] needs 40"},
      {"tensor of the wrong shape",
       [](const std::string& f) {
         // A 4 x 5 shape also needs 40 bytes, so it passes the byte count check and has to be
         // caught by comparing shapes.
         editJson(f, [](base::Json& j) {
           j["tensors"][0]["shape"] = {4, 5};
         });
       },
       "Could not open FOLDER: tensor 'embedding.weight' is float16 [4, 5], expected float16 [5, 4]"},
      {"tensor past the end",
       [](const std::string& f) { editJson(f, [](base::Json& j) { j["tensors"][0]["offset"] = 64; }); },
       "Could not open FOLDER/model.json: tensor 'embedding.weight' lies beyond the end of weight.bin"},
      {"unknown architecture",
       [](const std::string& f) { editJson(f, [](base::Json& j) { j["architecture"] = "mystery"; }); },
       "Could not open FOLDER: unknown architecture \"mystery\""},
      {"declared output differs",
       [](const std::string& f) {
         editJson(f, [](base::Json& j) {
           j["outputs"][0]["shape"] = {1, 8, 1, 1};
         });
       },
       "Could not open FOLDER: output 'input_embeds' is declared as float16 [1, 8, 1, 1], the architecture has "
       "float16 [1, 4, 1, 1]"},
      {"missing config value",
       [](const std::string& f) { editJson(f, [](base::Json& j) { j["config"].erase("rows"); }); },
       "Could not open FOLDER: config has no integer \"rows\""},
      {"newer format", [](const std::string& f) { editJson(f, [](base::Json& j) { j["format"] = 2; }); },
       "Could not open FOLDER/model.json: unsupported format version"},
  };
  for (const Case& c : cases) {
    // A fresh folder for each case keeps one case's damage out of the next.
    TempFolder temp;
    std::string folder = writeEmbedder(temp / "Table.mlmodelc");
    c.damage(folder);
    std::string expected = c.expected;
    // Puts the real path in place of the marker until none is left, which requires that the path
    // itself does not contain the marker word.
    for (size_t at; (at = expected.find("FOLDER")) != std::string::npos;) expected.replace(at, 6, folder);
    LoadFailure failure = loadFailure(folder);
    EXPECT_EQ(failure.message, expected) << c.label;
    EXPECT_TRUE(failure.repairable) << c.label;  // another copy of the folder may mend it
  }
}

TEST(Model, LoadsFourBitTablesAndRefusesDamagedOnes) {
  TempFolder temp;
  for (int64_t group : {2, 4}) {
    // The group is part of the folder name, so the two tables do not overwrite each other.
    auto model = Model::load(writeFourBitEmbedder(temp / ("Table" + std::to_string(group) + ".mlmodelc"), group));
    // Held by value, because the map returned by predict is gone at the end of this statement.
    const MultiArray embeds = model->predict({{"input_ids", ids(3)}}).at("input_embeds");
    // Row 3 stores -1, 0, 1, 2, which the scale of 0.5 turns into -0.5, 0, 0.5, 1 whichever group
    // size is used.
    for (int c = 0; c < 4; ++c) EXPECT_EQ(embeds.value(c), (3 + c - 4) / 2.0) << "group " << group;
  }
  struct Case {
    const char* label;
    std::function<std::string(const std::string& folder)> write;
    std::string expected;  // with FOLDER standing for the model folder
  };
  // The group size follows from the number of scales a row: 3 scales cannot divide 4 values, and 4
  // scales leave groups of 1, which cannot be packed in pairs.
  const std::vector<Case> cases = {
      {"two values a byte, not one",
       [](const std::string& f) {
         writeFourBitEmbedder(f, 4);
         // 20 bytes would be one byte for each value, whereas the int4 shape needs half that.
         editJson(f, [](base::Json& j) { j["tensors"][0]["bytes"] = 20; });
         return f;
       },
       "Could not open FOLDER/model.json: tensor 'embedding.weight' records 20 bytes, its shape [5, 4] needs 10"},
      {"scales that do not divide the row", [](const std::string& f) { return writeFourBitEmbedder(f, 4, 3); },
       "Could not open FOLDER: tensor 'embedding.scales' is float16 [5, 3], which does not fit [5, 4]"},
      {"a scale per value", [](const std::string& f) { return writeFourBitEmbedder(f, 2, 4); },
       "Could not open FOLDER: tensor 'embedding.weight' is int4 in groups of 1 values, an odd number"},
      {"no scales",
       [](const std::string& f) {
         writeFourBitEmbedder(f, 4);
         editJson(f, [](base::Json& j) { j["tensors"][1]["name"] = "table.scales"; });
         return f;
       },
       "Could not open FOLDER: model.json has no tensor 'embedding.scales'"},
  };
  for (const Case& c : cases) {
    TempFolder caseTemp;
    // caseTemp is declared first and lives to the end of the iteration, so the folder is still
    // there when it is loaded below.
    const std::string folder = c.write(caseTemp / "Table.mlmodelc");
    std::string expected = c.expected;
    for (size_t at; (at = expected.find("FOLDER")) != std::string::npos;) expected.replace(at, 6, folder);
    LoadFailure failure = loadFailure(folder);
    EXPECT_EQ(failure.message, expected) << c.label;
    EXPECT_TRUE(failure.repairable) << c.label;
  }
}

TEST(Model, ReportsTheCapabilityLevelOfTheArrayPath) {
  // The call takes no model, so these flags describe the runtime as a whole; a change that turns
  // either of them on has to change this test too.
  Capabilities level = capabilities();
  EXPECT_FALSE(level.states);
  EXPECT_FALSE(level.tensors);
}

}  // namespace
