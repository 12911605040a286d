/*
 * Checks how a model bundle's path is found in a folder and how a loaded model's declared shapes
 * are read. Empty folders are enough for the detection tests, because names decide the result,
 * while the last test writes a small model and loads it back. A lookup that finds nothing gives
 * std::nullopt rather than an error.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "speech/hub/ModelUtilities.h"
#include "speech/runtime/Model.h"
#include "speech/runtime/ModelFolderWriter.h"
#include "tests/support/TempFolder.h"

using test_support::TempFolder;

namespace fs = std::filesystem;
using namespace ferrule::ModelUtilities;

namespace {

void touchFolder(const std::string& path) { fs::create_directories(path); }

TEST(ModelUtilities, DetectsTheCompiledBundleBeforeAPackage) {
  TempFolder temp;
  touchFolder(temp / "both/A.mlpackage");
  touchFolder(temp / "both/B.mlmodelc");
  touchFolder(temp / "package/A.mlpackage");
  // Neither name counts as a bundle: this one ends in .txt, and the next has no dot and so no
  // extension.
  touchFolder(temp / "neither/notes.mlmodelc.txt");
  std::ofstream(temp / "neither/mlmodelc");
  EXPECT_EQ(detectModelURL(temp / "both"), temp / "both/B.mlmodelc");
  // The result points at the model file inside the package, although this tree has no such file:
  // the path is composed, not looked up.
  EXPECT_EQ(detectModelURL(temp / "package"), temp / "package/A.mlpackage/Data/com.apple.CoreML/model.mlmodel");
  EXPECT_EQ(detectModelURL(temp / "neither"), std::nullopt);
  EXPECT_EQ(detectModelURL(temp / "missing"), std::nullopt);
}

TEST(ModelUtilities, DetectsNamedBundles) {
  TempFolder temp;
  touchFolder(temp / "CodeDecoder.mlmodelc");
  touchFolder(temp / "deep/er/SpeechDecoder.mlmodelc");
  EXPECT_EQ(detectModelURL(temp.path(), "CodeDecoder"), temp / "CodeDecoder.mlmodelc");
  // The bundle lies two folders down, so a search of the top level misses it and falls back to the
  // package path. A result here does not prove that the path exists.
  EXPECT_EQ(detectModelURL(temp.path(), "SpeechDecoder"),
            temp / "SpeechDecoder.mlpackage/Data/com.apple.CoreML/model.mlmodel");
  EXPECT_EQ(detectModelURL(temp.path(), "SpeechDecoder", false),
            temp / "SpeechDecoder.mlpackage/Data/com.apple.CoreML/model.mlmodel");
  // The recursive search finds the nested bundle; when it finds none, it gives std::nullopt and
  // not the package path.
  EXPECT_EQ(detectModelURL(temp.path(), "SpeechDecoder", true), temp / "deep/er/SpeechDecoder.mlmodelc");
  EXPECT_EQ(detectModelURL(temp.path(), "Nowhere", true), std::nullopt);
  // A link back up the tree does not trap the search.
  fs::create_directory_symlink(temp.path(), temp / "deep/loop");
  EXPECT_EQ(detectModelURL(temp.path(), "Nowhere", true), std::nullopt);
}

TEST(ModelUtilities, ReadsDeclaredDimensions) {
  TempFolder temp;
  speech::runtime::ModelFolderWriter writer(temp / "T.mlmodelc", "embedder");
  writer.config()["rows"] = 3;
  writer.config()["width"] = 2;
  writer.addInput("input_ids", speech::runtime::ElementType::int32, {1});
  writer.addOutput("input_embeds", speech::runtime::ElementType::float16, {1, 2, 1, 1});
  // Six half-float zeros fill the 3 by 2 table that rows and width declare.
  std::vector<uint16_t> table(6, 0);
  writer.addTensor("embedding.weight", speech::runtime::WeightType::float16, {3, 2}, table.data());
  writer.finish();
  auto model = speech::runtime::Model::load(temp / "T.mlmodelc");
  EXPECT_EQ(getModelInputDimension(model.get(), "input_ids", 0), 1);
  EXPECT_EQ(getModelOutputDimension(model.get(), "input_embeds", 1), 2);
  // The shape has four dimensions, so 0 to 3 are valid: 4 is just past the end, and -1 does not
  // count from the back.
  EXPECT_EQ(getModelOutputDimension(model.get(), "input_embeds", 4), std::nullopt);
  EXPECT_EQ(getModelOutputDimension(model.get(), "input_embeds", -1), std::nullopt);
  // input_embeds is declared as an output only, so the input lookup does not find it.
  EXPECT_EQ(getModelInputDimension(model.get(), "input_embeds", 1), std::nullopt);
  EXPECT_EQ(getModelInputDimension(nullptr, "input_ids", 0), std::nullopt);
}

}  // namespace
