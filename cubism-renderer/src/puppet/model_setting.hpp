// The model document (model3.json) as the stand-in SDK reads it: {"Version": 3, "FileReferences": {"Moc":
// name, "Textures": [names], "Physics": name, ...}, "Layout": {"Width": n, "CenterX": n, ...}}. Only the
// parts the renderer uses are kept; the file names are not opened here. One thread at a time.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nuvel::cubism::puppet {

class ModelSetting {
 public:
  // Null when the bytes are not a JSON object.
  static std::unique_ptr<ModelSetting> create(std::string_view json);

  // Whether "FileReferences" is an object whose "Textures" is an array.
  bool has_textures() const { return has_textures_; }
  int texture_count() const { return static_cast<int>(textures_.size()); }
  // The texture's file name; empty when it is not a text.
  const std::string& texture_file_name(int index) const { return textures_[index]; }
  // The numeric members of "Layout".
  const std::map<std::string, float, std::less<>>& layout_map() const { return layout_; }

 private:
  bool has_textures_ = false;
  std::vector<std::string> textures_;
  std::map<std::string, float, std::less<>> layout_;
};

}  // namespace nuvel::cubism::puppet
