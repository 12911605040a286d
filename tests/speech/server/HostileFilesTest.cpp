// Files no reader should take whole, put where speechd reads a request, a
// tokenizer and a model description: a FIFO (nobody writes to it), a link to
// /dev/zero (endless) and a 2 GiB sparse file. Each is refused at once with
// its reader's own error, naming the file; none blocks or is read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/Files.h"
#include "speech/runtime/Model.h"
#include "speech/server/Request.h"
#include "speech/tokenizer/Tokenizer.h"
#include "tests/support/TempFolder.h"

namespace {

using test_support::TempFolder;

enum class Hostile { fifo, devZero, sparse };

const char* nameOf(Hostile kind) {
  return kind == Hostile::fifo ? "a FIFO" : kind == Hostile::devZero ? "a link to /dev/zero" : "a 2 GiB sparse file";
}

void make(const std::string& path, Hostile kind) {
  base::makeFolders(base::parentFolder(path));
  if (kind == Hostile::fifo) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  } else if (kind == Hostile::devZero) {
    ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
  } else {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(2) << 30), 0);
    ::close(fd);
  }
}

// The message of what `read` throws as `Error`, or "(read)" when it reads.
template <class Error, class Read>
std::string refusal(Read read) {
  try {
    read();
  } catch (const Error& error) {
    return error.what();
  }
  return "(read)";
}

TEST(HostileFiles, AreRefusedWithTheirReadersErrors) {
  for (Hostile kind : {Hostile::fifo, Hostile::devZero, Hostile::sparse}) {
    SCOPED_TRACE(nameOf(kind));
    TempFolder folder;
    const std::string request = folder / "requests/x.json";
    make(request, kind);
    const std::string expected = kind == Hostile::sparse ? " is larger than 1048576 bytes" : " is not a regular file";
    EXPECT_EQ(refusal<speech::RequestError>([&] { speech::readRequest(request); }),
              "The request file " + request + expected);

    const std::string tokenizer = folder / "tokenizer/tokenizer.json";
    make(tokenizer, kind);
    EXPECT_EQ(refusal<ferrule::TokenizerError>([&] { ferrule::Tokenizer::fromFile(tokenizer); }),
              "Could not read the tokenizer file " + tokenizer);

    const std::string model = folder / "X.mlmodelc";
    make(model + "/model.json", kind);
    std::string problem;
    bool repairable = false;
    try {
      speech::runtime::Model::load(model);
    } catch (const speech::runtime::RuntimeError& error) {
      problem = error.what();
      repairable = error.repairable();
    }
    EXPECT_EQ(problem, "Could not open " + model + "/model.json");
    EXPECT_TRUE(repairable);
  }
}

TEST(HostileFiles, ModelDescriptionsNestedTooDeepAreDamagedModels) {
  TempFolder folder;
  const std::string model = folder / "X.mlmodelc";
  folder.write("X.mlmodelc/model.json", "{\"format\":1,\"config\":" + std::string(200000, '[') +
                                            std::string(200000, ']') + "}");
  folder.write("X.mlmodelc/weight.bin", "");
  try {
    speech::runtime::Model::load(model);
    ADD_FAILURE() << "loaded";
  } catch (const speech::runtime::RuntimeError& error) {
    EXPECT_STREQ(error.what(), ("Could not open " + model + "/model.json: not valid JSON").c_str());
    EXPECT_TRUE(error.repairable());
  }
}

}  // namespace
