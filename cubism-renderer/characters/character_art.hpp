// Pictures of our characters drawn by our own renderer: the portraits the pages show and the first-week
// art, each from the character itself rather than from separate drawings, so that they always look like
// the character the program draws.
//
// The renderer draws offscreen in an OpenGL context of its own on Mesa's surfaceless EGL platform, so no
// display is needed; a frame is drawn large and scaled down by area, which smooths every edge. The same
// design gives the same pixels on the same Mesa.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "character_builder.hpp"
#include "nuvel_cubism_renderer.h"
#include "png_image.hpp"
#include "support/result.hpp"

namespace nuvel::cubism::characters {

// A pose to draw: the expression's slot (0 neutral, 1 to 6 in the manifest's emotion order) and parameter
// values set over the animation (the head's turn, a smile...).
struct Pose {
  std::uint32_t expression_slot = 0;
  std::vector<std::pair<std::string, float>> parameters;
};

// The part of the canvas a picture shows, in model units (y up), and the picture's size in pixels; with a
// background the picture is opaque, else it keeps the character's alpha (straight, not premultiplied).
struct Framing {
  float left, top, right, bottom;
  std::uint32_t width, height;
  bool opaque = false;
  Rgb background_top{}, background_bottom{};
};

// The pictures the program builds in, by their resource file names ("home-profile-kessa.png"...).
struct ArtFile {
  std::string name;
  std::string character;
  Pose pose;
  Framing framing;
};
std::vector<ArtFile> art_files();

class ArtRenderer {
 public:
  // Null with `why` set when no OpenGL context could be had.
  static std::unique_ptr<ArtRenderer> create(std::string& why);
  ~ArtRenderer();
  ArtRenderer(const ArtRenderer&) = delete;
  ArtRenderer& operator=(const ArtRenderer&) = delete;

  struct Picture {
    Pose pose;
    Framing framing;
  };
  // The pictures of one character, drawn in turn from one loaded model.
  Result<std::vector<fixture::RgbaImage>> draw(const Design& design, const CharacterFiles& files,
                                               const std::vector<Picture>& pictures);

 private:
  ArtRenderer() = default;
  Result<fixture::RgbaImage> draw_one(const Design& design, BridgeModel* model, const Pose& pose,
                                      const Framing& framing, std::uint32_t side);
  struct State;
  std::unique_ptr<State> state_;
};

// The bridge's last error text for the runtime, or "unknown" when it cannot be read.
std::string bridge_error(BridgeRuntime* runtime);

// Gives a created model the generated character's physics, idle motion and six expressions (slots 1 to 6).
std::int32_t configure_animation(BridgeModel* model, const CharacterFiles& files);

// Draws every art file into `folder`.
Result<void> write_art(const std::filesystem::path& folder);

}  // namespace nuvel::cubism::characters
