// Our own characters as procedural descriptions: each is a palette, a face of its own (head, eyes, brows,
// nose, mouth, ears), a hair style, an outfit and a few proportions, from which character_builder.hpp makes
// the layered meshes, the rig, the physics, the textures, the expressions and the idle motion. Nothing here
// is random, so the files come out the same byte for byte on every build.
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
  Rgb hair_rim;                     // the hair's outline: darker than the hair, or a rim light for dark hair
};

enum class HairStyle { long_straight, bob, twin_tails, very_long_braid, short_spiky };
enum class Outfit { sweater_scarf, cardigan_collar, hoodie, wrap_dress, jacket_open };
enum class Accessory { none, glasses, ribbons, flower, earrings };
enum class Nose { dot, button, line, bridge };

// The shape of one face, in model units (the face's half width is about 0.3).
struct Face {
  float width = 0.30f;        // half width at the cheeks
  float jaw = 0.0f;           // 0 a pointed chin, 1 a square jaw
  float chin_y = 0.03f;       // how far the face reaches down
  float cheek = 0.5f;         // 0 lean cheeks straight to the chin, 1 full round ones
  float eye_y = 0.315f;       // the eyes' centre line
  float eye_apart = 0.46f;    // eye centres from the middle, in face half widths
  float eye_width = 0.085f;   // half width of one eye
  float eye_height = 0.075f;  // half height of one eye
  float eye_tilt = 0.0f;      // outer corners up (+) or down (-), model units
  float eye_peak = 0.0f;      // where the upper lid is highest: toward the nose (-) or the temple (+)
  float eye_lower = 0.72f;    // the lower lid's depth against the upper's
  float lid = 0.0f;           // 0 open lids, 1 heavy ones resting over the top of the iris
  float iris = 0.54f;         // the iris's half width in eye half widths
  float lash = 1.0f;          // how heavy the upper lash line is
  float brow_thickness = 0.014f;
  float brow_arch = 0.02f;  // how much the brow bows up
  float brow_lift = 0.0f;   // the brow's height above its usual place
  float brow_slant = 0.0f;  // outer end up (+) or down (-)
  float brow_length = 1.0f;
  Nose nose = Nose::dot;
  float mouth_y = 0.150f;
  float mouth_width = 0.05f;
  float mouth_curve = 0.0f;  // the resting corners up (+, a smile) or down (-)
  float lip = 0.0f;          // the lower lip's shade under the mouth, 0 none
  float ear_size = 1.0f;
  float ear_point = 0.0f;  // 0 round ears, 1 pointed ones
};

struct Design {
  std::string id;    // "kessa"
  std::string stem;  // "Kessa": the file names' prefix
  std::uint32_t texture_count = 1;
  Palette palette;
  HairStyle hair;
  Outfit outfit;
  Accessory accessory;
  Face face;
  float shoulder_width = 0.40f;
};

// The colour a share `t` of the way from `a` to `b`.
Rgb mix(Rgb a, Rgb b, float t);

// The five characters, in the manifest's order: kessa, lorin, tamsel, ozhena, corvel.
const std::vector<Design>& designs();

}  // namespace nuvel::cubism::characters
