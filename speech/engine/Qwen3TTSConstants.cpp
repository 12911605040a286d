/*
 * Provides the hub endpoint, which the environment can override, and the set of suppressed token
 * ids.
 */
#include "speech/engine/Qwen3TTSConstants.h"

#include <cstdlib>

namespace speech::Qwen3TTSConstants {

std::string defaultEndpoint() {
  const char* configured = std::getenv("HF_ENDPOINT");
  // An empty variable counts as unset.
  std::string endpoint = configured && *configured ? configured : std::string(publicEndpoint);
  while (endpoint.size() > 1 && endpoint.back() == '/') endpoint.pop_back();
  return endpoint;
}

const std::unordered_set<int>& suppressTokenIds() {
  // Built on the first call and shared afterwards; codecEOS is kept out of the set.
  static const std::unordered_set<int> ids = [] {
    std::unordered_set<int> set;
    for (int id = 2048; id <= 3071; ++id)
      if (id != codecEOS) set.insert(id);
    return set;
  }();
  return ids;
}

}  // namespace speech::Qwen3TTSConstants
