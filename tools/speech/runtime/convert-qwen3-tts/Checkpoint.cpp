/*
 * Opens a checkpoint as one safetensors file or as indexed shards and builds a single map from
 * tensor name to stored tensor, so that read() needn't know which form it was. The map points into
 * the opened files, which the object owns for its whole life.
 */
#include "tools/speech/runtime/convert-qwen3-tts/Checkpoint.h"

#include "base/Files.h"
#include "base/Json.h"

namespace tools {

Checkpoint::Checkpoint(const std::string& folder, const std::string& stem) {
  const std::string single = base::joinPath(folder, stem + ".safetensors");
  const std::string index = single + ".index.json";
  // The single file wins when both forms exist. When neither does, this branch is taken too, so
  // the error concerns the single file.
  if (base::fileExists(single) || !base::fileExists(index)) {
    files_.push_back(std::make_unique<SafetensorsFile>(single));
    for (const std::string& name : files_.back()->names()) where_[name] = files_.back()->find(name);
    return;
  }
  auto text = base::readFile(index);
  auto json = text ? base::parseJsonObject(*text) : std::nullopt;
  const base::Json* map = json ? base::objectMember(*json, "weight_map") : nullptr;
  if (!map) throw ConversionError(index + ": not a safetensors index (no \"weight_map\" object)");
  // Many tensors share a shard, so each shard is opened once and found here by name afterwards.
  std::map<std::string, const SafetensorsFile*> opened;
  for (const auto& [name, file] : map->items()) {
    // A shard must be a bare file name, which keeps it directly inside `folder`.
    if (!file.is_string() || file.get<std::string>().find('/') != std::string::npos)
      throw ConversionError(index + ": tensor " + name + " has no shard file name");
    const std::string shard = file.get<std::string>();
    if (!opened.count(shard)) {
      const std::string path = base::joinPath(folder, shard);
      if (!base::fileExists(path)) throw ConversionError(path + ": shard listed in " + index + " is absent");
      files_.push_back(std::make_unique<SafetensorsFile>(path));
      opened[shard] = files_.back().get();
    }
    const StoredTensor* tensor = opened[shard]->find(name);
    if (!tensor) throw ConversionError("tensor " + name + ": " + index + " puts it in " + shard + ", which lacks it");
    where_[name] = tensor;
  }
}

std::vector<float> Checkpoint::read(const std::string& name, const std::vector<int64_t>& shape) const {
  auto it = where_.find(name);
  if (it == where_.end()) throw ConversionError("tensor " + name + " is missing from the checkpoint");
  if (it->second->shape != shape)
    throw ConversionError("tensor " + name + " has shape " + shapeText(it->second->shape) + ", expected " +
                          shapeText(shape));
  return widen(*it->second);
}

}  // namespace tools
