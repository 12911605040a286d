/*
 * Supplies the values that need code at run time: the hub client's endpoint, and a suppressed-id
 * set built on first use and then shared.
 */
#include "speech/generation/Qwen3TTSConstants.h"

#include "speech/hub/HubClient.h"

namespace speech::Qwen3TTSConstants {

std::string defaultEndpoint() { return ferrule::HubClient::defaultEndpoint(); }

const std::unordered_set<int>& suppressTokenIds() {
  static const std::unordered_set<int> ids = [] {
    std::unordered_set<int> set;
    // Both ends are included: 1024 ids, less codecEOS, leave 1023.
    for (int id = 2048; id <= 3071; ++id)
      if (id != codecEOS) set.insert(id);
    return set;
  }();
  return ids;
}

}  // namespace speech::Qwen3TTSConstants
