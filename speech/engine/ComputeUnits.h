// Where a model runs: the four compute-unit choices of the model runtime,
// numbered as the runtime numbers them, and the per-component choice of the
// engine. Header-only so that the runtime and the components can share it.
#pragma once

#include <string>

namespace speech {

enum class ComputeUnits : int {
  cpuOnly = 0,
  cpuAndGPU = 1,
  all = 2,
  cpuAndNeuralEngine = 3,
};

// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine"; "unknown" for any
// other value.
inline std::string description(ComputeUnits units) {
  switch (units) {
    case ComputeUnits::cpuOnly: return "cpuOnly";
    case ComputeUnits::cpuAndGPU: return "cpuAndGPU";
    case ComputeUnits::all: return "all";
    case ComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
  }
  return "unknown";
}

// "CPU", "GPU", "All", "Neural Engine"; "Unknown" for any other value.
inline std::string displayName(ComputeUnits units) {
  switch (units) {
    case ComputeUnits::cpuOnly: return "CPU";
    case ComputeUnits::cpuAndGPU: return "GPU";
    case ComputeUnits::all: return "All";
    case ComputeUnits::cpuAndNeuralEngine: return "Neural Engine";
  }
  return "Unknown";
}

// Compute units per component: one setting for the three embedders (text
// projector, code embedder, multi-code embedder), one for each decoder.
struct ComputeOptions {
  ComputeUnits embedderComputeUnits = ComputeUnits::cpuOnly;
  ComputeUnits codeDecoderComputeUnits = ComputeUnits::cpuAndNeuralEngine;
  ComputeUnits multiCodeDecoderComputeUnits = ComputeUnits::cpuAndNeuralEngine;
  ComputeUnits speechDecoderComputeUnits = ComputeUnits::cpuAndNeuralEngine;

  friend bool operator==(const ComputeOptions&, const ComputeOptions&) = default;
};

}  // namespace speech
