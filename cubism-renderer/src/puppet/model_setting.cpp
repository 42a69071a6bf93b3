/*
 * Turns the model document's JSON text into an object holding its texture names and numeric layout
 * values. Malformed parts inside a valid object are skipped rather than refused, so a missing
 * section leaves its container empty.
 */
#include "puppet/model_setting.hpp"

#include <cmath>

#include "support/json.hpp"

namespace nuvel::cubism::puppet {

std::unique_ptr<ModelSetting> ModelSetting::create(std::string_view text) {
  auto document = json::parse(text);
  if (!document || !document->is_object()) return nullptr;
  auto setting = std::make_unique<ModelSetting>();
  if (const auto* references = document->find("FileReferences");
      references != nullptr && references->is_object()) {
    if (const auto* textures = references->find("Textures"); textures != nullptr && textures->is_array()) {
      setting->has_textures_ = true;
      for (const auto& name : textures->as_array()) {
        // An entry that is not a string still takes its place as an empty name, so an index keeps
        // matching the position in the array.
        setting->textures_.push_back(name.is_string() ? name.as_string() : std::string());
      }
    }
  }
  if (const auto* layout = document->find("Layout"); layout != nullptr && layout->is_object()) {
    for (const auto& [key, value] : layout->as_object()) {
      double number = 0;
      if (value.kind() == json::Value::Kind::floating) {
        number = value.as_f64();
      } else if (value.kind() == json::Value::Kind::unsigned_int) {
        number = static_cast<double>(value.as_u64());
      } else if (value.kind() == json::Value::Kind::signed_int) {
        number = static_cast<double>(value.as_i64());
      } else {
        continue;
      }
      // Tested after narrowing to float: 1e300 is finite as a double but has no finite float
      // value, so it is left out.
      if (std::isfinite(static_cast<float>(number)))
        setting->layout_.emplace(key, static_cast<float>(number));
    }
  }
  return setting;
}

}  // namespace nuvel::cubism::puppet
