// Where a model runs: the four compute-unit choices, numbered as the platform
// runtime numbers them. The runtime, the components and the engine's
// configuration share this one enumeration.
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

}  // namespace speech
