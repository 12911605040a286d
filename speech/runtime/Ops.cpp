#include "speech/runtime/Ops.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "speech/runtime/RuntimeError.h"
#include "speech/runtime/ThreadPool.h"

namespace speech::runtime {

namespace {

// Scratch blocks not in use, per thread.
struct BlockCache {
  std::vector<std::pair<float*, int64_t>> blocks;
  ~BlockCache() {
    for (auto& block : blocks) std::free(block.first);
  }
};
thread_local BlockCache blockCache;

// Work items per thread of a matrix-vector product. Each item is one
// contiguous run of rows, so that a thread streams long stretches of memory
// (the kernels prefetch within a run); a few per thread let a thread that
// started late take less.
constexpr int64_t ITEMS_PER_THREAD = 2;

// Items of a matrix-vector product start on multiples of this many rows.
constexpr int64_t ROW_ALIGN = 4;

}  // namespace

Scratch::~Scratch() {
  for (auto& block : taken_) blockCache.blocks.emplace_back(block.data, block.capacity);
}

float* Scratch::floats(int64_t count) {
  if (count < 16) count = 16;
  auto& freeBlocks = blockCache.blocks;
  auto best = freeBlocks.end();
  for (auto it = freeBlocks.begin(); it != freeBlocks.end(); ++it)
    if (it->second >= count && (best == freeBlocks.end() || it->second < best->second)) best = it;
  if (best != freeBlocks.end()) {
    Block block{best->first, best->second};
    freeBlocks.erase(best);
    taken_.push_back(block);
    return block.data;
  }
  int64_t capacity = (count + 15) / 16 * 16;
  float* data = static_cast<float*>(std::aligned_alloc(64, size_t(capacity) * sizeof(float)));
  if (!data) throw RuntimeError("out of memory for a prediction");
  taken_.push_back({data, capacity});
  return data;
}

float* Scratch::zeros(int64_t count) {
  float* data = floats(count);
  std::memset(data, 0, size_t(count) * sizeof(float));
  return data;
}

namespace {

// The input of a product over int8 rows, quantized once in groups of the
// rows' for every thread (Kernels.h).
struct QuantizedInput {
  int64_t group = 0;
  std::vector<int16_t> values;
  std::vector<float> scales;
};
thread_local std::vector<QuantizedInput> quantizedInputs;

// Rows [rowBegin, rowBegin + rows) of M times the `steps` vectors of x (cols
// floats apart; int8 rows read `quantized`, x in their groups), results rows
// apart; on this thread.
void productRows(const Matrix& matrix, int64_t rowBegin, int64_t rows, const float* x,
                 const QuantizedInput* quantized, int64_t steps, float* y) {
  const KernelTable& k = kernels();
  const int64_t cols = matrix.cols;
  if (!matrix.quantized) {
    const auto* w = static_cast<const Float16*>(matrix.data) + rowBegin * cols;
    if (steps == 1) return k.matvecF16(w, cols, rows, cols, x, y);
    return k.matmatF16(w, cols, rows, cols, x, cols, steps, y, matrix.rows);
  }
  const Matrix part = matrix.rowRange(rowBegin, rows);
  const int64_t groups = cols / matrix.group;
  if (matrix.fourBit) {
    const auto* w = static_cast<const uint8_t*>(part.data);
    if (steps == 1) return k.matvecQ4(w, part.rowBytes(), part.scales, groups, part.group, rows, cols, x, y);
    return k.matmatQ4(w, part.rowBytes(), part.scales, groups, part.group, rows, cols, x, cols, steps, y,
                      matrix.rows);
  }
  const auto* w = static_cast<const int8_t*>(part.data);
  const int16_t* xq = quantized->values.data();
  const float* xScales = quantized->scales.data();
  if (steps == 1) return k.matvecQ8(w, part.rowBytes(), part.scales, groups, part.group, rows, cols, xq, xScales, y);
  k.matmatQ8(w, part.rowBytes(), part.scales, groups, part.group, rows, cols, xq, cols, xScales, groups, steps, y,
             matrix.rows);
}

}  // namespace

void linear(const Matrix& matrix, const float* x, float* y) { linearMany({{&matrix, y}}, x); }

void linearMany(std::initializer_list<LinearTarget> targets, const float* x) { linearSteps(targets, x, 1); }

void linearSteps(std::initializer_list<LinearTarget> targets, const float* x, int64_t steps) {
  struct Segment {
    const LinearTarget* target;
    int64_t row;
    int64_t rows;
  };
  int64_t totalBytes = 0;
  for (const LinearTarget& target : targets) totalBytes += target.matrix->bytes();
  ThreadPool& pool = ThreadPool::shared();
  bool threaded = pool.threadCount() > 1 && totalBytes >= (int64_t(256) << 10);
  const int64_t itemCount = threaded ? pool.threadCount() * ITEMS_PER_THREAD : 1;
  // The matrices' rows, in order, cut into items of about equal bytes.
  std::vector<std::vector<Segment>> items(static_cast<size_t>(itemCount));
  const int64_t quota = (totalBytes + itemCount - 1) / itemCount;
  int64_t item = 0, used = 0;
  for (const LinearTarget& target : targets) {
    const int64_t rows = target.matrix->rows;
    const int64_t rowBytes = std::max<int64_t>(1, target.matrix->bytes() / std::max<int64_t>(rows, 1));
    for (int64_t row = 0; row < rows;) {
      int64_t take = rows - row;
      if (item + 1 < itemCount) {
        int64_t wanted = (quota - used + rowBytes - 1) / rowBytes;
        wanted = (wanted + ROW_ALIGN - 1) / ROW_ALIGN * ROW_ALIGN;
        take = std::min(take, std::max<int64_t>(wanted, ROW_ALIGN));
      }
      items[size_t(item)].push_back({&target, row, take});
      row += take;
      used += take * rowBytes;
      if (used >= quota && item + 1 < itemCount) {
        ++item;
        used = 0;
      }
    }
  }
  // x quantized for the int8 matrices, once per group size among them.
  size_t quantizedCount = 0;
  std::vector<size_t> quantizedFor;  // per target; SIZE_MAX when it takes floats
  for (const LinearTarget& target : targets) {
    const Matrix& matrix = *target.matrix;
    if (!matrix.quantized || matrix.fourBit) {
      quantizedFor.push_back(SIZE_MAX);
      continue;
    }
    size_t found = 0;
    while (found < quantizedCount && quantizedInputs[found].group != matrix.group) ++found;
    if (found == quantizedCount) {
      if (quantizedInputs.size() <= found) quantizedInputs.resize(found + 1);
      QuantizedInput& input = quantizedInputs[found];
      const int64_t count = steps * matrix.cols;
      input.group = matrix.group;
      input.values.resize(size_t(count));
      input.scales.resize(size_t(count / matrix.group));
      kernels().quantizeActivations(x, count, matrix.group, input.values.data(), input.scales.data());
      ++quantizedCount;
    }
    quantizedFor.push_back(found);
  }
  const std::vector<QuantizedInput>& inputs = quantizedInputs;  // this thread's, not the workers'
  pool.parallelFor(itemCount, [&](int64_t i) {
    for (const Segment& segment : items[size_t(i)]) {
      const size_t target = size_t(segment.target - targets.begin());
      const size_t input = quantizedFor[target];
      productRows(*segment.target->matrix, segment.row, segment.rows, x,
                  input == SIZE_MAX ? nullptr : &inputs[input], steps, segment.target->y + segment.row);
    }
  });
}

void gatherRow(const Matrix& table, int64_t row, float* out) {
  const KernelTable& k = kernels();
  const Matrix one = table.rowRange(row, 1);
  if (table.fourBit) {
    k.widenQ4(static_cast<const uint8_t*>(one.data), one.scales, table.group, table.cols, out);
  } else if (table.quantized) {
    k.widenQ8(static_cast<const int8_t*>(one.data), one.scales, table.group, table.cols, out);
  } else {
    k.widenF16(static_cast<const Float16*>(table.data) + row * table.cols, table.cols, out);
  }
}

namespace {

thread_local std::vector<float> panelBuffer;
thread_local std::vector<float> resultBuffer;
thread_local std::vector<float> transposedInput;
thread_local std::vector<uint32_t> pairedInput;

// From this many steps on, products gain from time along the vectors
// (panelGemmTime over a channel-major copy of x); shorter inputs would leave
// most lanes of a vector of steps empty.
constexpr int64_t TIME_VECTOR_STEPS = 32;
// A product with very few output rows does too little per input value to pay
// for the channel-major copy.
constexpr int64_t TIME_VECTOR_ROWS = 8;

int64_t roundUp(int64_t value, int64_t multiple) { return (value + multiple - 1) / multiple * multiple; }

// Columns [col, col + in) of a 4-bit row, widened: whole groups at once when
// the tap starts and ends on group bounds, else value by value.
void widenFourBitTap(const Matrix& weights, int64_t row, int64_t col, int64_t in, float* target) {
  const Matrix one = weights.rowRange(row, 1);
  const auto* source = static_cast<const uint8_t*>(one.data);
  const int64_t group = weights.group;
  if (col % group == 0 && in % group == 0) {
    kernels().widenQ4(source + col / 2, one.scales + col / group, group, in, target);
    return;
  }
  for (int64_t i = 0; i < in; ++i)
    target[i] = float(int4At(source, col + i, group)) * toFloat(one.scales[(col + i) / group]);
}

// Rows [row0, row0 + rows) of the weights, for the taps used, widened into
// `panel` (tap k at k x in of each row).
void widenPanel(const Matrix& weights, int64_t in, const std::vector<int32_t>& tapWeight, int64_t row0, int64_t rows,
                float* panel) {
  const KernelTable& k = kernels();
  const int64_t cols = weights.cols;
  const int taps = int(tapWeight.size());
  const int64_t panelCols = int64_t(taps) * in;
  for (int64_t r = 0; r < rows; ++r) {
    int64_t row = row0 + r;
    for (int t = 0; t < taps; ++t) {
      int64_t col = int64_t(tapWeight[size_t(t)]) * in;
      float* target = panel + r * panelCols + t * in;
      if (weights.fourBit) {
        widenFourBitTap(weights, row, col, in, target);
      } else if (weights.quantized) {
        // Groups never straddle taps when `in` is a multiple of the group;
        // otherwise widen element by element from the group's scale.
        const int8_t* source = static_cast<const int8_t*>(weights.data) + row * cols + col;
        const Float16* scales = weights.scales + row * (cols / weights.group);
        if (in % weights.group == 0) {
          k.widenQ8(source, scales + col / weights.group, weights.group, in, target);
        } else {
          for (int64_t i = 0; i < in; ++i) target[i] = float(source[i]) * toFloat(scales[(col + i) / weights.group]);
        }
      } else {
        k.widenF16(static_cast<const Float16*>(weights.data) + row * cols + col, in, target);
      }
    }
  }
}

// A channel-major result `yt` (its rows ytStride apart) of output rows
// [row0, row0 + rows) into time-major `out`, plus their bias.
void storeTimeMajor(const float* yt, int64_t ytStride, int64_t rows, int64_t count, float* out, int64_t yStride,
                    const float* bias, int64_t row0) {
  for (int64_t t = 0; t < count; ++t)
    for (int64_t r = 0; r < rows; ++r) out[t * yStride + r] = yt[r * ytStride + t] + (bias ? bias[row0 + r] : 0.0f);
}

// out[t * yStride + r] += bias[r] for `steps` rows of `rows` outputs.
void addBias(float* out, int64_t yStride, int64_t steps, int64_t rows, const float* bias) {
  for (int64_t t = 0; t < steps; ++t)
    for (int64_t r = 0; r < rows; ++r) out[t * yStride + r] += bias[r];
}

// The smallest (at most 0) and largest (at least 0) tap offsets.
std::pair<int64_t, int64_t> offsetRange(const std::vector<int64_t>& tapOffset) {
  int64_t low = 0, high = 0;
  for (int64_t offset : tapOffset) {
    low = std::min(low, offset);
    high = std::max(high, offset);
  }
  return {low, high};
}

// Long inputs are also split by steps so that both threads get work when
// there are few panels: the block of steps of one work item.
int64_t stepBlockFor(int64_t panels, int64_t steps) {
  if (panels < 8 && steps >= 64) return roundUp(std::max<int64_t>(32, (steps + 3) / 4), 64);
  return steps;
}

}  // namespace

void convProduct(const Matrix& weights, int64_t in, const std::vector<int32_t>& tapWeight,
                 const std::vector<int64_t>& tapOffset, const float* x, int64_t xStride, int64_t steps, float* y,
                 int64_t yStride, const float* bias, bool timeAlongVectors) {
  if (steps <= 0) return;
  const KernelTable& k = kernels();
  const int taps = int(tapWeight.size());
  // The panel holds only the taps used here (a transposed convolution's
  // phase uses two of its taps), tap-major: tap k at k x in.
  const int64_t panelCols = int64_t(taps) * in;
  const bool timeVectors = timeAlongVectors;

  // For time along the vectors, x channel-major: the steps from the
  // smallest tap offset to the largest past the end, then zeros.
  const std::pair<int64_t, int64_t> range = offsetRange(tapOffset);
  const int64_t low = range.first, high = range.second;
  const int64_t span = steps - low + high;
  const int64_t xtStride = roundUp(span + GEMM_STEP_SLACK, GEMM_STEP_SLACK);
  const float* xt = nullptr;  // step 0 of channel 0
  if (timeVectors) {
    if (int64_t(transposedInput.size()) < in * xtStride) transposedInput.resize(size_t(in * xtStride));
    float* target = transposedInput.data();
    constexpr int64_t CHANNEL_BLOCK = 64;
    ThreadPool::shared().parallelFor((in + CHANNEL_BLOCK - 1) / CHANNEL_BLOCK, [&](int64_t block) {
      int64_t c0 = block * CHANNEL_BLOCK, c1 = std::min(in, c0 + CHANNEL_BLOCK);
      for (int64_t j = 0; j < span; ++j) {
        const float* row = x + (j + low) * xStride;
        for (int64_t c = c0; c < c1; ++c) target[c * xtStride + j] = row[c];
      }
      for (int64_t c = c0; c < c1; ++c) std::fill(target + c * xtStride + span, target + (c + 1) * xtStride, 0.0f);
    });
    xt = target - low;
  }
  std::vector<int32_t> panelTaps(static_cast<size_t>(taps));
  for (int t = 0; t < taps; ++t) panelTaps[size_t(t)] = t;
  // Panels of rows are widened once and used for every step.
  const int64_t panelRows = 24;
  const int64_t panels = (weights.rows + panelRows - 1) / panelRows;
  const int64_t stepBlock = stepBlockFor(panels, steps);
  const int64_t stepBlocks = (steps + stepBlock - 1) / stepBlock;
  ThreadPool::shared().parallelFor(panels * stepBlocks, [&](int64_t item) {
    int64_t panel = item / stepBlocks;
    int64_t block = item % stepBlocks;
    int64_t row0 = panel * panelRows;
    int64_t rows = std::min(panelRows, weights.rows - row0);
    int64_t t0 = block * stepBlock;
    int64_t count = std::min(stepBlock, steps - t0);
    if (int64_t(panelBuffer.size()) < rows * panelCols) panelBuffer.resize(size_t(rows * panelCols));
    float* panelData = panelBuffer.data();
    widenPanel(weights, in, tapWeight, row0, rows, panelData);
    float* out = y + t0 * yStride + row0;
    if (timeVectors) {
      const int64_t ytStride = roundUp(count, GEMM_STEP_SLACK);
      if (int64_t(resultBuffer.size()) < rows * ytStride) resultBuffer.resize(size_t(rows * ytStride));
      float* yt = resultBuffer.data();
      k.panelGemmTime(panelData, panelCols, rows, in, tapOffset.data(), taps, xt + t0, xtStride, count, yt, ytStride);
      storeTimeMajor(yt, ytStride, rows, count, out, yStride, bias, row0);
      return;
    }
    k.panelGemm(panelData, panelCols, rows, in, panelTaps.data(), tapOffset.data(), taps, x + t0 * xStride, xStride,
                count, out, yStride);
    if (bias) addBias(out, yStride, count, rows, bias + row0);
  });
}

bool PackedWeights::packable(const Matrix& weights, int64_t in) {
  return weights.quantized && !weights.fourBit && weights.group > 0 && in % weights.group == 0;
}

PackedWeights PackedWeights::pack(const Matrix& weights, int64_t kernel, int64_t in) {
  PackedWeights packed;
  packed.rows = weights.rows;
  packed.kernel = kernel;
  packed.in = in;
  packed.group = weights.group;
  const int64_t cols = kernel * in, groups = cols / weights.group;
  const int64_t panels = (weights.rows + PACKED_ROWS - 1) / PACKED_ROWS;
  packed.weights.assign(size_t(panels * cols * PACKED_ROWS), 0);
  packed.scales.assign(size_t(panels * groups * PACKED_ROWS), 0.0f);
  const int8_t* source = static_cast<const int8_t*>(weights.data);
  for (int64_t row = 0; row < weights.rows; ++row) {
    int64_t p = row / PACKED_ROWS, r = row % PACKED_ROWS;
    int8_t* panel = packed.weights.data() + p * cols * PACKED_ROWS;
    for (int64_t i = 0; i < cols; ++i) panel[i * PACKED_ROWS + r] = source[row * cols + i];
    float* scales = packed.scales.data() + p * groups * PACKED_ROWS;
    for (int64_t g = 0; g < groups; ++g) scales[g * PACKED_ROWS + r] = toFloat(weights.scales[row * groups + g]);
  }
  return packed;
}

void convProduct(const PackedWeights& weights, const std::vector<int32_t>& tapWeight,
                 const std::vector<int64_t>& tapOffset, const float* x, int64_t xStride, int64_t steps, float* y,
                 int64_t yStride, const float* bias) {
  if (steps <= 0) return;
  const KernelTable& k = kernels();
  const int64_t cols = weights.kernel * weights.in, groups = cols / weights.group;
  const int64_t panels = (weights.rows + PACKED_ROWS - 1) / PACKED_ROWS;
  ThreadPool::shared().parallelFor(panels, [&](int64_t p) {
    const int64_t row0 = p * PACKED_ROWS;
    const int64_t rows = std::min(PACKED_ROWS, weights.rows - row0);
    float* out = y + row0;
    k.packedGemmQ8(weights.weights.data() + p * cols * PACKED_ROWS, weights.scales.data() + p * groups * PACKED_ROWS,
                   weights.group, rows, weights.in, tapWeight.data(), tapOffset.data(), int(tapWeight.size()), x,
                   xStride, steps, out, yStride);
    if (bias) addBias(out, yStride, steps, rows, bias + row0);
  });
}

PairedWeights PairedWeights::pack(const Matrix& weights, int64_t kernel, int64_t in) {
  PairedWeights paired;
  paired.rows = weights.rows;
  paired.kernel = kernel;
  paired.in = in;
  paired.pairsPerTap = (in + 1) / 2;
  const int64_t panelPairs = kernel * paired.pairsPerTap * PAIR_ROWS;
  const int64_t panels = (weights.rows + PAIR_ROWS - 1) / PAIR_ROWS;
  paired.pairs.assign(size_t(panels * panelPairs), 0);
  std::vector<int32_t> taps(static_cast<size_t>(kernel));
  for (int64_t k = 0; k < kernel; ++k) taps[size_t(k)] = int32_t(k);
  std::vector<float> row(static_cast<size_t>(kernel * in));
  for (int64_t r = 0; r < weights.rows; ++r) {
    widenPanel(weights, in, taps, r, 1, row.data());
    uint32_t* panel = paired.pairs.data() + (r / PAIR_ROWS) * panelPairs + r % PAIR_ROWS;
    for (int64_t i = 0; i < kernel * paired.pairsPerTap; ++i) {
      const int64_t k = i / paired.pairsPerTap, c = 2 * (i % paired.pairsPerTap);
      const float* channels = row.data() + k * in;
      panel[i * PAIR_ROWS] = bf16Pair(channels[c], c + 1 < in ? channels[c + 1] : 0.0f);
    }
  }
  return paired;
}

void convProduct(const PairedWeights& weights, const std::vector<int32_t>& tapWeight,
                 const std::vector<int64_t>& tapOffset, const float* x, int64_t xStride, int64_t steps, float* y,
                 int64_t yStride, const float* bias) {
  if (steps <= 0) return;
  const KernelTable& k = kernels();
  const int64_t in = weights.in, pairs = weights.pairsPerTap;
  const std::pair<int64_t, int64_t> range = offsetRange(tapOffset);
  const int64_t low = range.first, high = range.second;
  // The rows of x from the smallest tap offset to the largest past the end,
  // as rows of pairs.
  const int64_t span = steps - low + high;
  if (int64_t(pairedInput.size()) < span * pairs) pairedInput.resize(size_t(span * pairs));
  uint32_t* target = pairedInput.data();
  constexpr int64_t ROW_BLOCK = 16;
  ThreadPool::shared().parallelFor((span + ROW_BLOCK - 1) / ROW_BLOCK, [&](int64_t block) {
    for (int64_t j = block * ROW_BLOCK; j < std::min(span, (block + 1) * ROW_BLOCK); ++j) {
      const float* row = x + (j + low) * xStride;
      uint32_t* out = target + j * pairs;
      for (int64_t p = 0; p < in / 2; ++p) out[p] = bf16Pair(row[2 * p], row[2 * p + 1]);
      if (in % 2) out[pairs - 1] = bf16Pair(row[in - 1], 0.0f);
    }
  });
  const uint32_t* xp = target - low * pairs;
  const int64_t panelPairs = weights.kernel * pairs * PAIR_ROWS;
  const int64_t panels = (weights.rows + PAIR_ROWS - 1) / PAIR_ROWS;
  const int64_t stepBlock = stepBlockFor(panels, steps);
  const int64_t stepBlocks = (steps + stepBlock - 1) / stepBlock;
  ThreadPool::shared().parallelFor(panels * stepBlocks, [&](int64_t item) {
    const int64_t panel = item / stepBlocks, row0 = panel * PAIR_ROWS;
    const int64_t rows = std::min(PAIR_ROWS, weights.rows - row0);
    const int64_t t0 = (item % stepBlocks) * stepBlock, count = std::min(stepBlock, steps - t0);
    float* out = y + t0 * yStride + row0;
    k.pairGemm(weights.pairs.data() + panel * panelPairs, rows, pairs, tapWeight.data(), tapOffset.data(),
               int(tapWeight.size()), xp + t0 * pairs, pairs, count, out, yStride);
    if (bias) addBias(out, yStride, count, rows, bias + row0);
  });
}

bool preferTimeAlongVectors(int64_t rows, int64_t steps) {
  return steps >= TIME_VECTOR_STEPS && rows >= TIME_VECTOR_ROWS;
}

void addInPlace(float* y, const float* x, int64_t count) { kernels().axpy(1.0f, x, y, count); }

}  // namespace speech::runtime
