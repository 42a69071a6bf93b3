// Our own characters as procedural descriptions: each is a palette, a hair style, an outfit and a few
// proportions, from which character_builder.hpp makes the layered meshes, the rig, the physics, the
// textures, the expressions and the idle motion. Nothing here is random, so the files come out the same
// byte for byte on every build.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace nuvel::cubism::characters {

struct Rgb {
  std::uint8_t r, g, b;
};

struct Palette {
  Rgb skin, skin_shade, blush;
  Rgb hair_light, hair, hair_shade;
  Rgb iris_top, iris_bottom, brow, lash;
  Rgb clothes_light, clothes, clothes_shade;
  Rgb accent, accent_shade, inner;  // scarf, tie, sash...; the shirt or lining under the outfit
  Rgb metal;                        // glasses, earrings, buttons
};

enum class HairStyle { long_straight, bob, twin_tails, very_long_braid, short_spiky };
enum class Outfit { sweater_scarf, cardigan_collar, hoodie, wrap_dress, jacket_open };
enum class Accessory { none, glasses, ribbons, flower, earrings };

struct Design {
  std::string id;    // "kessa"
  std::string stem;  // "Kessa": the file names' prefix
  std::uint32_t texture_count = 1;
  Palette palette;
  HairStyle hair;
  Outfit outfit;
  Accessory accessory;
  float face_width = 0.30f;   // half width of the face at the cheeks, model units
  float jaw = 0.0f;           // 0 a pointed chin, 1 a square jaw
  float eye_width = 0.085f;   // half width of one eye
  float eye_height = 0.075f;  // half height of one eye
  float eye_tilt = 0.0f;      // outer corners up (+) or down (-), model units
  float brow_thickness = 0.014f;
  float shoulder_width = 0.40f;
};

// The colour a share `t` of the way from `a` to `b`.
Rgb mix(Rgb a, Rgb b, float t);

// The five characters, in the manifest's order: kessa, lorin, tamsel, ozhena, corvel.
const std::vector<Design>& designs();

}  // namespace nuvel::cubism::characters
