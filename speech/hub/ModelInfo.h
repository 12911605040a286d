// One model of a repository: its name, optional version and variant folders
// and the compute units it runs on.
#pragma once

#include <optional>
#include <string>

#include "speech/runtime/ComputeUnits.h"

namespace ferrule {

struct ModelInfo {
  std::optional<std::string> version;
  std::optional<std::string> variant;
  std::string name;
  speech::ComputeUnits computeUnits = speech::ComputeUnits::cpuAndNeuralEngine;

  // baseURL/name[/version][/variant].
  std::string modelURL(const std::string& baseURL) const;
  // name/(version or *)/(variant or *)/*
  std::string downloadPattern() const;
  // name, version and variant, the absent ones skipped, joined with "/".
  std::string description() const;
  // "ModelInfo(name: N, version: V|nil, variant: W|nil, computeUnit: U)".
  std::string debugDescription() const;
  // Walks up from `url` to the folder called `name` and returns its parent;
  // none when fewer than two path components remain before a match.
  std::optional<std::string> findBaseFolder(const std::string& url) const;
};

}  // namespace ferrule
