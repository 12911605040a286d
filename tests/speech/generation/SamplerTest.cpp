/*
 * These tests follow a token choice from random bits to the chosen id. Fixed seeds tie the
 * generator to known words and the uniform draws to known fractions, and later tests rely on those
 * fractions to predict single picks or to compare whole sequences. Logit adjustment is checked
 * alone and then through the first-codebook call, where it comes before the choice. The tensor
 * overloads are covered with half-float arrays, including one with gaps between its elements.
 * Since each draw advances the sampler's state, the order of calls on one sampler is part of what
 * is expected.
 */
#include "speech/generation/GreedyTokenSampler.h"
#include "speech/generation/SeededRandomNumberGenerator.h"

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <unordered_set>

#include <gtest/gtest.h>

#include "speech/components/TTSError.h"
#include "speech/generation/Qwen3TTSConstants.h"
#include "speech/runtime/MultiArray.h"

namespace {

using speech::GreedyTokenSampler;
using speech::SeededRandomNumberGenerator;
constexpr float inf = std::numeric_limits<float>::infinity();

// Values from an independent implementation of the published generator.
TEST(SeededRandomNumberGenerator, MatchesTheReferenceStreams) {
  // Giving the four state words directly bypasses seed expansion, so this stream checks the
  // stepping function alone. If it passes and the seeded cases fail, the fault lies in the
  // expansion.
  SeededRandomNumberGenerator fromWords({1, 2, 3, 4});
  const uint64_t reference[] = {11520ull,
                                0ull,
                                1509978240ull,
                                1215971899390074240ull,
                                1216172134540287360ull,
                                607988272756665600ull,
                                16172922978634559625ull,
                                8476171486693032832ull,
                                10595114339597558777ull,
                                2904607092377533576ull};
  for (uint64_t expected : reference) EXPECT_EQ(fromWords.next(), expected);

  // Keeps the expanded state apart from the outputs, so a failure shows which of the two stages
  // went wrong.
  struct Case {
    uint64_t seed;
    std::array<uint64_t, 4> state;
    std::array<uint64_t, 4> outputs;
  };
  const Case cases[] = {
      {0,
       {0xe220a8397b1dcdafull, 0x6e789e6aa1b965f4ull, 0x06c45d188009454full, 0xf88bb8a8724c81ecull},
       {0x99ec5f36cb75f2b4ull, 0xbf6e1f784956452aull, 0x1a5f849d4933e6e0ull, 0x6aa594f1262d2d2cull}},
      {42,
       {0xbdd732262feb6e95ull, 0x28efe333b266f103ull, 0x47526757130f9f52ull, 0x581ce1ff0e4ae394ull},
       {0x15780b2e0c2ec716ull, 0x6104d9866d113a7eull, 0xae17533239e499a1ull, 0xecb8ad4703b360a1ull}},
      {0xffffffffffffffffull,
       {0xe4d971771b652c20ull, 0xe99ff867dbf682c9ull, 0x382ff84cb27281e9ull, 0x6d1db36ccba982d2ull},
       {0x8f5520d52a7ead08ull, 0xc476a018caa1802dull, 0x81de31c0d260469eull, 0xbf658d7e065f3c2full}},
      // The second task of an engine seeded with 12345 runs on 12345 xor 1.
      {12345 ^ 1,
       {0xfba75c760a577c70ull, 0xaa21b4202a640837ull, 0xed5bc0190b3d76edull, 0xb2de05fb12fa1631ull},
       {0xf654d3b9cab8d6f1ull, 0x700af548bb3bf418ull, 0x83aa91452cd6b96bull, 0x919b5c0517796158ull}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    SeededRandomNumberGenerator generator(c.seed);
    // The state has to be compared before the first call to next, which changes it.
    EXPECT_EQ(generator.state, c.state);
    // Seed 0 has to be spread into nonzero words too, so the seed cannot simply be copied into the
    // state.
    for (uint64_t word : generator.state) EXPECT_NE(word, 0u);
    for (uint64_t expected : c.outputs) EXPECT_EQ(generator.next(), expected);
  }
}

TEST(SeededRandomNumberGenerator, AUniformDrawKeepsTheTop24Bits) {
  // The upper 24 of the 64 bits are divided by 2^24. A float holds 24 significant bits, so the
  // result is exact and cannot round up to 1. The low 40 bits have no effect, which is why a word
  // with just those set still gives 0.
  EXPECT_EQ(speech::uniformFloat(0), 0.0f);
  EXPECT_EQ(speech::uniformFloat(~0ull), 1.0f - 0x1p-24f);  // never 1
  EXPECT_EQ(speech::uniformFloat(0x0000'00ff'ffff'ffffull), 0.0f);
  EXPECT_EQ(speech::uniformFloat(0x8000'0000'0000'0000ull), 0.5f);
  auto sampler = GreedyTokenSampler::seeded(42);
  // The first output for seed 42 begins with 0x15780b, which is 1406987; divided by 16777216 it
  // gives 0.08386.
  EXPECT_FLOAT_EQ(sampler.nextUniform(), 0.08386296033859253f);
  EXPECT_FLOAT_EQ(sampler.nextUniform(), 0.37898021936416626f);
  EXPECT_FLOAT_EQ(sampler.nextUniform(), 0.6800433993339539f);
}

TEST(GreedyTokenSampler, TemperatureZeroTakesTheFirstMaximumAndDrawsNothing) {
  auto sampler = GreedyTokenSampler::seeded(7);
  const auto before = std::get<SeededRandomNumberGenerator>(sampler.rng()).state;
  // The maximum 2.0 stands at ids 1 and 3, and the lower id has to win whatever topK is, including
  // values that are negative or larger than the vocabulary.
  const std::vector<float> logits = {0.5f, 2.0f, -1.0f, 2.0f, 1.9f};
  for (int topK : {-1, 0, 1, 3, 5, 50}) EXPECT_EQ(sampler.sampleFromLogits(logits, topK, 0.0f), 1) << topK;
  // Greedy choices must leave the generator alone, otherwise mixing them with sampled ones would
  // shift every later draw.
  EXPECT_EQ(std::get<SeededRandomNumberGenerator>(sampler.rng()).state, before);
  // A leading NaN compares false with everything, so a scan that simply started from element 0
  // would never leave it.
  EXPECT_EQ(speech::indexOfMaximum(std::vector<float>{NAN, -inf, -3.0f}), 2);
}

// Equal logits make every id equally likely, so each draw names its id:
// the seed-42 draws 0.084, 0.379 and 0.680 fall in quarters 0, 1 and 2.
TEST(GreedyTokenSampler, ADrawPicksTheFirstIdWhoseRunningTotalReachesIt) {
  auto sampler = GreedyTokenSampler::seeded(42);
  // The running totals are 0.25, 0.5, 0.75 and 1. The three calls share one sampler and use up its
  // draws in order, so an additional draw anywhere would shift the expected ids.
  const std::vector<float> flat(4, 0.0f);
  EXPECT_EQ(sampler.sampleFromLogits(flat, 0, 1.0f), 0);
  EXPECT_EQ(sampler.sampleFromLogits(flat, 0, 1.0f), 1);
  EXPECT_EQ(sampler.sampleFromLogits(flat, 0, 1.0f), 2);
}

// A generator whose first output is 0 draws u = 0, which must not pick a
// suppressed id that happens to come first.
TEST(GreedyTokenSampler, AZeroDrawSkipsIdsWithoutProbability) {
  GreedyTokenSampler sampler(SeededRandomNumberGenerator({1, 0, 0, 0}));
  const std::unordered_set<int> suppressed = {0};
  // Id 0 has the largest logit, but suppression leaves it with probability 0 and a running total
  // of 0. A plain "total reaches u" test would accept it at u = 0; the first id with some
  // probability is 1.
  EXPECT_EQ(sampler.sampleCodec0(std::vector<float>{5.0f, 1.0f, 1.0f}, 1.0f, 0, {}, 1.0f, suppressed), 1);
}

// Takes the sampler by reference, so the draws advance the caller's generator. Ids that were never
// drawn have no entry in the map, and the top-k test uses this to read the survivors from its
// keys.
std::map<int32_t, int> histogram(GreedyTokenSampler& sampler, const std::vector<float>& logits, int topK,
                                 float temperature, int draws) {
  std::map<int32_t, int> counts;
  for (int i = 0; i < draws; i++) counts[sampler.sampleFromLogits(logits, topK, temperature)]++;
  return counts;
}

TEST(GreedyTokenSampler, TopKKeepsEveryIdTiedWithTheCut) {
  struct Case {
    std::vector<float> logits;
    int topK;
    std::set<int32_t> survivors;
  };
  // The cut is the topK-th largest value counting duplicates, and ids at or above it survive. More
  // than topK ids can therefore remain: {3, 2, 2, 1} with topK 2 cuts at 2 and keeps three.
  const Case cases[] = {
      {{1, 3, 3, 0, 2}, 1, {1, 2}},     // both maxima tie with the cut
      {{3, 3, 2, 2, -1}, 2, {0, 1}},    // the second largest is still 3
      {{3, 2, 2, 1}, 2, {0, 1, 2}},     // the cut value 2 appears twice
      {{0, 1, 2, 3}, 3, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    auto sampler = GreedyTokenSampler::seeded(3);
    std::set<int32_t> seen;
    // The least likely survivor in the table has a probability of about 0.09, so 2000 draws leave
    // practically no chance of missing it.
    for (auto [id, count] : histogram(sampler, c.logits, c.topK, 1.0f, 2000)) seen.insert(id);
    EXPECT_EQ(seen, c.survivors) << "topK " << c.topK;
  }
}

TEST(GreedyTokenSampler, TopKOutsideOneToVMinusOneDisablesTheCut) {
  const std::vector<float> logits = {0.3f, -0.2f, 1.1f, 0.0f, 0.7f};
  std::vector<int32_t> reference;
  auto plain = GreedyTokenSampler::seeded(99);
  for (int i = 0; i < 200; i++) reference.push_back(plain.sampleFromLogits(logits, 0, 0.9f));
  // With five logits, a topK of 5 already keeps everything. Samplers with the same seed have to
  // produce the same 200 ids in order, a stricter check than comparing frequencies.
  for (int topK : {-3, 5, 6, 1000}) {
    auto sampler = GreedyTokenSampler::seeded(99);
    std::vector<int32_t> drawn;
    for (int i = 0; i < 200; i++) drawn.push_back(sampler.sampleFromLogits(logits, topK, 0.9f));
    EXPECT_EQ(drawn, reference) << "topK " << topK;
  }
}

// Frequencies follow softmax(logits / temperature).
TEST(GreedyTokenSampler, DrawsFollowTheTemperatureScaledSoftmax) {
  // Logarithms of probabilities turn back into those probabilities under softmax at temperature 1.
  // Halving them at temperature 2 gives the square roots, which normalise to about 0.198, 0.279
  // and 0.523.
  const std::vector<float> logits = {std::log(0.1f), std::log(0.2f), std::log(0.7f)};
  struct Case {
    float temperature;
    std::vector<double> expected;
  };
  // At temperature 2 the probabilities go as the square roots.
  const double r1 = std::sqrt(0.1), r2 = std::sqrt(0.2), r7 = std::sqrt(0.7), sum = r1 + r2 + r7;
  const Case cases[] = {{1.0f, {0.1, 0.2, 0.7}}, {2.0f, {r1 / sum, r2 / sum, r7 / sum}}};
  for (const auto& c : cases) {
    auto sampler = GreedyTokenSampler::seeded(2024);
    // The standard deviation of a frequency over 40000 draws is at most 0.0025, so the tolerance
    // of 0.01 allows four of them.
    const int draws = 40000;
    auto counts = histogram(sampler, logits, 0, c.temperature, draws);
    for (int id = 0; id < 3; id++)
      EXPECT_NEAR(double(counts[id]) / draws, c.expected[id], 0.01) << "temperature " << c.temperature << " id " << id;
  }
}

// Checks the adjustment without any sampling. Dividing positive logits and multiplying the others
// moves both kinds down: with penalty 2, 2 becomes 1 and -2 becomes -4. An id generated three
// times is penalised once, so 4 becomes 2 and not 0.5. Suppressed ids end at minus infinity, which
// softmax turns into probability 0.
TEST(LogitAdjustment, SuppressesAndPenalisesEachGeneratedIdOnce) {
  struct Case {
    const char* name;
    std::vector<int32_t> generated;
    float penalty;
    std::unordered_set<int> suppressed;
    std::vector<float> expected;
  };
  const std::vector<float> logits = {2.0f, -2.0f, 0.0f, 4.0f, 1.0f};
  const Case cases[] = {
      {"penalty 1 leaves the logits", {0, 1, 3}, 1.0f, {}, {2, -2, 0, 4, 1}},
      {"no tokens yet", {}, 2.0f, {}, {2, -2, 0, 4, 1}},
      {"positive divided, negative and zero multiplied", {0, 1, 2}, 2.0f, {}, {1, -4, 0, 4, 1}},
      {"repeated ids once", {3, 3, 3, 1, 1}, 2.0f, {}, {2, -4, 0, 2, 1}},
      {"ids out of range ignored", {-1, 5, 70000}, 2.0f, {-4, 9}, {2, -2, 0, 4, 1}},
      {"suppression", {}, 1.0f, {1, 3}, {2, -inf, 0, -inf, 1}},
      {"both", {0, 4}, 1.25f, {3}, {1.6f, -2, 0, -inf, 0.8f}},
  };
  for (const auto& c : cases) {
    // The adjustment works in place, so each case needs its own copy.
    std::vector<float> adjusted = logits;
    speech::adjustLogits(adjusted, c.generated, c.penalty, c.suppressed);
    EXPECT_EQ(adjusted, c.expected) << c.name;
  }
}

TEST(GreedyTokenSampler, FirstCodebookGreedyChoiceSeesTheAdjustment) {
  auto sampler = GreedyTokenSampler::seeded(1);
  // The gap between 3.0 and 2.9 is small enough for one penalty of 1.05 to reverse it: 3.0 / 1.05
  // is about 2.857. With ids 1 and 2 suppressed, the 2.0 at id 0 beats the 1.0 at id 3.
  const std::vector<float> logits = {2.0f, 3.0f, 2.9f, 1.0f};
  const std::vector<int32_t> noCodes;
  const std::unordered_set<int> noIds;
  EXPECT_EQ(sampler.sampleCodec0(logits, 0.0f, 50, noCodes, 1.05f, noIds), 1);
  // The code chosen before is penalised below its neighbour.
  EXPECT_EQ(sampler.sampleCodec0(logits, 0.0f, 50, std::vector<int32_t>{1, 1}, 1.05f, noIds), 2);
  EXPECT_EQ(sampler.sampleCodec0(logits, 0.0f, 50, noCodes, 1.0f, std::unordered_set<int>{1, 2}), 0);
}

TEST(GreedyTokenSampler, TheModelsSuppressedIdsLeaveCodesAndEndOfSpeech) {
  // The suppressed ids get the highest logits, so any gap in the suppression set would win the
  // greedy choice at once. Of the remaining ids, 2150 leads with 5 against 4 for the code 17.
  std::vector<float> logits(3072, 0.0f);
  logits[2500] = 9;  // control ids are never chosen
  logits[3071] = 8;
  logits[2150] = 5;  // end of speech stays possible
  logits[17] = 4;
  auto sampler = GreedyTokenSampler::seeded(1);
  const auto& suppressed = speech::Qwen3TTSConstants::suppressTokenIds();
  EXPECT_EQ(sampler.sampleCodec0(logits, 0.0f, 50, {}, 1.05f, suppressed), 2150);
  logits[2150] = 0;
  // Repeats the check with real draws at temperature 0.9, where the raised ids 2500 and 3071 would
  // take most of the probability if they were not suppressed.
  for (int i = 0; i < 50; i++) EXPECT_LT(sampler.sampleCodec0(logits, 0.9f, 50, {}, 1.05f, suppressed), 2048);
}

// "all_logits" [1, heads, V] in half floats; head h has its maximum at
// h + 1, except where a test says otherwise.
speech::runtime::MultiArray headLogits(int heads, int v) {
  speech::runtime::MultiArray array({1, heads, v}, speech::runtime::ElementType::float16);
  // Rows follow each other, so element i of head h is at h * v + i; with v = 6 the peak of head 2
  // is at 15. The size v has to exceed the number of heads, or the last row would have no peak.
  for (int h = 0; h < heads; h++)
    for (int i = 0; i < v; i++) array.setValue(h * v + i, i == h + 1 ? 4.0 : -1.0 - 0.25 * i);
  return array;
}

TEST(GreedyTokenSampler, MultiHeadReadsTheRowOfItsHead) {
  auto sampler = GreedyTokenSampler::seeded(1);
  speech::EmbedTensor logits = headLogits(3, 6);
  for (int head = 0; head < 3; head++) EXPECT_EQ(sampler.sampleMultiHead(logits, head, 0.0f, 50), head + 1);
  // Sampling sharply peaked logits lands on the peak too.
  EXPECT_EQ(sampler.sampleMultiHead(logits, 2, 0.05f, 2), 3);

  // A view with gaps: every second element of a wider buffer.
  auto buffer = std::make_shared<std::vector<speech::runtime::Float16>>(2 * 16);
  for (int h = 0; h < 2; h++)
    for (int i = 0; i < 8; i++) (*buffer)[size_t(h * 16 + i * 2)] = speech::runtime::toHalf(i == 6 - h ? 2.0f : 0.0f);
  speech::EmbedTensor strided = speech::runtime::MultiArray::wrap(buffer->data(), {1, 2, 8},
                                                                  speech::runtime::ElementType::float16, {32, 16, 2}, buffer);
  EXPECT_EQ(sampler.sampleMultiHead(strided, 0, 0.0f, 0), 6);
  EXPECT_EQ(sampler.sampleMultiHead(strided, 1, 0.0f, 0), 5);

  try {
    // Valid heads are 0 to 2. Head 3 would start at element 18, just past the end of the array, so
    // it has to raise an error before anything is read.
    sampler.sampleMultiHead(logits, 3, 0.0f, 50);
    FAIL() << "a fourth head";
  } catch (const speech::TTSError& error) {
    EXPECT_EQ(error.kind(), speech::TTSError::Kind::generationFailed);
  }
}

TEST(GreedyTokenSampler, FirstCodebookThroughTheCapability) {
  speech::runtime::MultiArray array({1, 1, 6}, speech::runtime::ElementType::float16);
  const double values[] = {1.0, 3.0, 2.5, 0.5, 2.9, -1.0};
  for (int i = 0; i < 6; i++) array.setValue(i, values[i]);
  speech::EmbedTensor logits = array;
  GreedyTokenSampler sampler = GreedyTokenSampler::seeded(1);
  // Calls go through the interface reference, whose overload takes a tensor and a list of
  // suppressed ids where the direct overload takes floats and a set.
  speech::TokenSampling& sampling = sampler;
  const std::vector<int32_t> suppressed = {1};
  // The winner moves as the inputs change: 3.0 at id 1, then 2.9 at id 4 once 1 is suppressed.
  // With 4 penalised to about 2.42, the 2.5 at id 2 wins.
  EXPECT_EQ(sampling.sampleCodec0(logits, 0.0f, 50, {}, 1.0f, {}), 1);
  EXPECT_EQ(sampling.sampleCodec0(logits, 0.0f, 50, {}, 1.0f, suppressed), 4);
  const std::vector<int32_t> generated = {4};
  EXPECT_EQ(sampling.sampleCodec0(logits, 0.0f, 50, generated, 1.2f, suppressed), 2);
}

TEST(GreedyTokenSampler, EmptyLogitsAreAGenerationFailure) {
  auto sampler = GreedyTokenSampler::seeded(1);
  try {
    // No id can be returned for an empty list, so the call has to throw instead of giving a
    // default such as 0.
    sampler.sampleFromLogits({}, 0, 1.0f);
    FAIL();
  } catch (const speech::TTSError& error) {
    EXPECT_EQ(error.kind(), speech::TTSError::Kind::generationFailed);
  }
}

TEST(GreedyTokenSampler, WithoutASeedItDrawsFromTheSystem) {
  GreedyTokenSampler a, b;
  EXPECT_TRUE(std::holds_alternative<speech::SystemRandomNumberGenerator>(a.rng()));
  std::vector<float> fromA, fromB;
  // Four draws of 24 bits each make an accidental match between the two samplers about as likely
  // as 1 in 2^96.
  for (int i = 0; i < 4; i++) {
    fromA.push_back(a.nextUniform());
    fromB.push_back(b.nextUniform());
  }
  EXPECT_NE(fromA, fromB);
}

}  // namespace
