// Where each of the engine's components runs: one compute-unit setting for
// the three embedders (text projector, code embedder, multi-code embedder),
// one for each decoder.
#pragma once

#include "speech/runtime/ComputeUnits.h"

namespace speech {

struct ComputeOptions {
  ComputeUnits embedderComputeUnits = ComputeUnits::cpuOnly;
  ComputeUnits codeDecoderComputeUnits = ComputeUnits::cpuAndNeuralEngine;
  ComputeUnits multiCodeDecoderComputeUnits = ComputeUnits::cpuAndNeuralEngine;
  ComputeUnits speechDecoderComputeUnits = ComputeUnits::cpuAndNeuralEngine;

  friend bool operator==(const ComputeOptions&, const ComputeOptions&) = default;
};

}  // namespace speech
