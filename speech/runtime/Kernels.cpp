/*
 * Chooses the kernel table for this CPU and hands it out. The first call of kernels() picks a
 * level and installs its table through setKernelLevel; later calls only load the shared pointer.
 */
#include "speech/runtime/Kernels.h"

#include <cpuid.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace speech::runtime {
namespace {

// CPUID leaf 1, ECX: clang's __builtin_cpu_supports knows no "f16c".
bool cpuHasF16c() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  // __get_cpuid returns 0 when the CPU lacks the leaf, and c is then not consulted.
  return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C);
}

bool cpuHas(KernelLevel level) {
  switch (level) {
    case KernelLevel::scalar: return true;
    case KernelLevel::avx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && cpuHasF16c();
    case KernelLevel::avx512:
      // AVX-512 also requires the AVX2 set, because its kernels use FMA and F16C and name the AVX2
      // table as their narrower one.
      return cpuHas(KernelLevel::avx2) && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
  }
  return false;
}

KernelLevel initialLevel() {
  KernelLevel best = KernelLevel::scalar;
  for (KernelLevel level : {KernelLevel::avx2, KernelLevel::avx512})
    if (kernelLevelSupported(level)) best = level;
  // A name that is unknown or that this CPU cannot run is ignored, and the best level stands.
  if (const char* wanted = std::getenv("TARNWELL_KERNELS")) {
    for (KernelLevel level : {KernelLevel::scalar, KernelLevel::avx2, KernelLevel::avx512})
      if (std::strcmp(wanted, kernelLevelName(level)) == 0 && kernelLevelSupported(level)) return level;
  }
  return best;
}

std::atomic<const KernelTable*> current{nullptr};
std::atomic<KernelLevel> currentLevel{KernelLevel::scalar};

}  // namespace

bool kernelLevelSupported(KernelLevel level) {
#if TARNWELL_VECTOR_KERNELS
  return cpuHas(level);
#else
  return level == KernelLevel::scalar;
#endif
}

const KernelTable& kernelTable(KernelLevel level) {
  if (!kernelLevelSupported(level)) throw std::logic_error(std::string("kernel level not supported: ") + kernelLevelName(level));
  switch (level) {
#if TARNWELL_VECTOR_KERNELS
    case KernelLevel::avx2: return avx2KernelTable();
    case KernelLevel::avx512: return avx512KernelTable();
#endif
    default: return scalarKernelTable();
  }
}

const KernelTable& kernels() {
  const KernelTable* table = current.load(std::memory_order_acquire);
  if (!table) {
    setKernelLevel(initialLevel());
    table = current.load(std::memory_order_acquire);
  }
  return *table;
}

KernelLevel kernelLevel() {
  // Forces the first choice, since currentLevel holds only its initial scalar until then.
  kernels();
  return currentLevel.load();
}

void setKernelLevel(KernelLevel level) {
  // The level is stored before the pointer's release, so a thread that acquires the new pointer
  // also sees its level.
  currentLevel.store(level);
  current.store(&kernelTable(level), std::memory_order_release);
}

bool pairProductsAreNative() {
#if TARNWELL_VECTOR_KERNELS
  return kernelLevel() == KernelLevel::avx512 && avx512HasNativePairs();
#else
  return false;
#endif
}

void packInt4(const int8_t* values, int64_t count, int64_t group, uint8_t* out) {
  const int64_t half = group / 2;
  for (int64_t g = 0; g * group < count; ++g) {
    const int8_t* in = values + g * group;
    // Adding 8 maps -8..7 to 0..15, one nibble. With group 4, the values -8, 3, 7, 0 give the
    // bytes 0xF0 (-8 low, 7 high) and 0x8B (3 low, 0 high).
    for (int64_t j = 0; j < half; ++j) out[g * half + j] = uint8_t((in[j] + 8) | ((in[j + half] + 8) << 4));
  }
}

const char* kernelLevelName(KernelLevel level) {
  switch (level) {
    case KernelLevel::scalar: return "scalar";
    case KernelLevel::avx2: return "avx2";
    case KernelLevel::avx512: return "avx512";
  }
  return "unknown";
}

}  // namespace speech::runtime
