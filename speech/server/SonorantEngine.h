// The engine adapter's binding to the speech engine object.
#pragma once

#include "speech/server/Engine.h"

namespace speech {

// Constructs the engine object from `config`, prewarms and loads its models,
// and speaks with the server's generation settings.
std::shared_ptr<LoadedEngine> openSonorant(std::shared_ptr<SonorantConfig> config);

}  // namespace speech
