// The engine's own components: installs the factory the engine object uses
// for every component its configuration does not inject.
#pragma once

namespace speech {

// Makes Sonorant build the six Qwen3 components (with the sizes of the
// released model, replaced by the loaded models' own at load). Call once
// before creating an engine; calling again changes nothing.
void installQwen3Components();

}  // namespace speech
