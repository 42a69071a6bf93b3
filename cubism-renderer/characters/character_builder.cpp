#include "character_builder.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <numbers>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/json.hpp"

namespace nuvel::cubism::characters {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;
constexpr float kDegree = kPi / 180.0f;
constexpr std::uint32_t kCellsPerRow = 8;  // 8 × 8 swatches of 256 pixels on each texture
constexpr std::uint32_t kCellPixels = kTextureSide / kCellsPerRow;
constexpr std::uint32_t kCellInset = 24;
constexpr std::size_t kMeshCapacity = 256;  // linear filtering never reaches the neighbouring swatch

// The parameters the rig deforms, in the model file's order.
enum P : std::uint32_t {
  angle_x,
  angle_y,
  angle_z,
  body_angle_x,
  breath,
  mouth_open,
  mouth_form,
  eye_l_open,
  eye_r_open,
  eye_smile,
  eye_wide,
  eye_ball_x,
  eye_ball_y,
  brow_l_y,
  brow_r_y,
  brow_l_angle,
  brow_r_angle,
  cheek,
  tear,
  anger_mark,
  sweat,
  gloom,
  hair_front,
  hair_side,
  hair_back,
  cloth_swing,
};

const std::vector<puppet::ParameterInfo>& parameters() {
  static const std::vector<puppet::ParameterInfo> kParameters = {
      {"ParamAngleX", -30, 30, 0},     {"ParamAngleY", -30, 30, 0},   {"ParamAngleZ", -30, 30, 0},
      {"ParamBodyAngleX", -10, 10, 0}, {"ParamBreath", 0, 1, 0},      {"ParamMouthOpenY", 0, 1, 0},
      {"ParamMouthForm", -1, 1, 0},    {"ParamEyeLOpen", 0, 1, 1},    {"ParamEyeROpen", 0, 1, 1},
      {"ParamEyeSmile", 0, 1, 0},      {"ParamEyeWide", 0, 1, 0},     {"ParamEyeBallX", -1, 1, 0},
      {"ParamEyeBallY", -1, 1, 0},     {"ParamBrowLY", -1, 1, 0},     {"ParamBrowRY", -1, 1, 0},
      {"ParamBrowLAngle", -1, 1, 0},   {"ParamBrowRAngle", -1, 1, 0}, {"ParamCheek", 0, 1, 0},
      {"ParamTear", 0, 1, 0},          {"ParamAngerMark", 0, 1, 0},   {"ParamSweat", 0, 1, 0},
      {"ParamGloom", 0, 1, 0},         {"ParamHairFront", -1, 1, 0},  {"ParamHairSide", -1, 1, 0},
      {"ParamHairBack", -1, 1, 0},     {"ParamClothSwing", -1, 1, 0},
  };
  return kParameters;
}

// What a swatch belongs to; groups are spread over the character's textures.
enum class Group : std::uint32_t { hair, face, eyes, clothes, accessories, effects };

struct Point {
  float x, y;
};
using Polyline = std::vector<Point>;

class Builder {
 public:
  explicit Builder(const Design& design) : design_(design), cells_(design.texture_count) {
    file_.canvas_width = 1.6f;
    file_.canvas_height = 2.0f;
    file_.parameters = parameters();
    // The shape functions hand out references to the meshes they add, which must outlive later additions.
    file_.meshes.reserve(kMeshCapacity);
  }

  struct Swatch {
    std::uint32_t texture, cell;
  };
  Swatch swatch(Group group, Rgb top, Rgb bottom) {
    const std::uint32_t texture = static_cast<std::uint32_t>(group) % design_.texture_count;
    auto& cells = cells_[texture];
    cells.push_back({top, bottom});
    return {texture, static_cast<std::uint32_t>(cells.size() - 1)};
  }
  Swatch flat(Group group, Rgb colour) { return swatch(group, colour, colour); }

  // A star-shaped outline filled as a fan from `centre`.
  puppet::Mesh& fan(const Polyline& outline, Point centre, Swatch s, float opacity = 1) {
    puppet::Mesh mesh;
    mesh.opacity = opacity;
    mesh.positions.push_back(centre.x);
    mesh.positions.push_back(centre.y);
    for (const auto& p : outline) {
      mesh.positions.push_back(p.x);
      mesh.positions.push_back(p.y);
    }
    const auto n = static_cast<std::uint16_t>(outline.size());
    for (std::uint16_t i = 0; i < n; ++i) {
      mesh.indices.push_back(0);
      mesh.indices.push_back(static_cast<std::uint16_t>(1 + i));
      mesh.indices.push_back(static_cast<std::uint16_t>(1 + (i + 1) % n));
    }
    return add(std::move(mesh), s);
  }

  // A band along `line`, `width` at its start narrowing to `end_width` at its end.
  puppet::Mesh& strip(const Polyline& line, float width, float end_width, Swatch s, float opacity = 1) {
    puppet::Mesh mesh;
    mesh.opacity = opacity;
    for (const auto& p : strip_positions(line, width, end_width)) mesh.positions.push_back(p);
    for (std::uint16_t i = 0; i + 1u < line.size(); ++i) {
      const auto a = static_cast<std::uint16_t>(2 * i);
      mesh.indices.insert(mesh.indices.end(),
                          {a, static_cast<std::uint16_t>(a + 1), static_cast<std::uint16_t>(a + 2),
                           static_cast<std::uint16_t>(a + 1), static_cast<std::uint16_t>(a + 3),
                           static_cast<std::uint16_t>(a + 2)});
    }
    return add(std::move(mesh), s);
  }

  static std::vector<float> strip_positions(const Polyline& line, float width, float end_width) {
    std::vector<float> out;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const auto& a = line[i > 0 ? i - 1 : i];
      const auto& b = line[i + 1 < line.size() ? i + 1 : i];
      float nx = -(b.y - a.y), ny = b.x - a.x;
      const float length = std::hypot(nx, ny);
      if (length > 0) nx /= length, ny /= length;
      const float t = line.size() > 1 ? static_cast<float>(i) / static_cast<float>(line.size() - 1) : 0;
      const float half = (width + (end_width - width) * t) / 2;
      out.insert(out.end(), {line[i].x + nx * half, line[i].y + ny * half, line[i].x - nx * half,
                             line[i].y - ny * half});
    }
    return out;
  }

  // An elliptical ring.
  puppet::Mesh& ring(Point c, float rx, float ry, float thickness, Swatch s) {
    Polyline line;
    for (int i = 0; i <= 40; ++i) {
      const float a = 2 * kPi * static_cast<float>(i) / 40;
      line.push_back({c.x + rx * std::cos(a), c.y + ry * std::sin(a)});
    }
    return strip(line, thickness, thickness, s);
  }

  puppet::ModelFile finish() { return std::move(file_); }
  const std::vector<std::vector<std::pair<Rgb, Rgb>>>& cells() const { return cells_; }

 private:
  puppet::Mesh& add(puppet::Mesh mesh, Swatch s) {
    mesh.texture = s.texture;
    float min_x = 1e9f, max_x = -1e9f, min_y = 1e9f, max_y = -1e9f;
    for (std::size_t i = 0; i < mesh.positions.size(); i += 2) {
      min_x = std::min(min_x, mesh.positions[i]);
      max_x = std::max(max_x, mesh.positions[i]);
      min_y = std::min(min_y, mesh.positions[i + 1]);
      max_y = std::max(max_y, mesh.positions[i + 1]);
    }
    const float side = static_cast<float>(kTextureSide);
    // The cell's column and row in the texture's grid of swatches.
    const auto column = s.cell % kCellsPerRow;
    const auto row = s.cell / kCellsPerRow;
    const float u0 = static_cast<float>(column * kCellPixels + kCellInset) / side;
    const float v0 = static_cast<float>(row * kCellPixels + kCellInset) / side;
    const float span = static_cast<float>(kCellPixels - 2 * kCellInset) / side;
    for (std::size_t i = 0; i < mesh.positions.size(); i += 2) {
      const float w = max_x - min_x, h = max_y - min_y;
      mesh.uvs.push_back(u0 + (w > 0 ? (mesh.positions[i] - min_x) / w : 0.5f) * span);
      mesh.uvs.push_back(v0 + (h > 0 ? (max_y - mesh.positions[i + 1]) / h : 0.5f) * span);
    }
    if (file_.meshes.size() == kMeshCapacity) throw std::length_error("a character has too many meshes");
    file_.meshes.push_back(std::move(mesh));
    return file_.meshes.back();
  }

  const Design& design_;
  puppet::ModelFile file_;
  std::vector<std::vector<std::pair<Rgb, Rgb>>> cells_;
};

// ---- rig ---------------------------------------------------------------------------------------------

using Delta = std::function<Point(float x, float y)>;

void deform(puppet::Mesh& mesh, std::uint32_t parameter, const Delta& delta) {
  auto it = std::find_if(mesh.bindings.begin(), mesh.bindings.end(),
                         [parameter](const auto& b) { return b.parameter == parameter; });
  if (it == mesh.bindings.end()) {
    mesh.bindings.push_back({parameter, std::vector<float>(mesh.positions.size(), 0.0f)});
    it = std::prev(mesh.bindings.end());
  }
  for (std::size_t i = 0; i < mesh.positions.size(); i += 2) {
    const auto d = delta(mesh.positions[i], mesh.positions[i + 1]);
    it->deltas[i] += d.x;
    it->deltas[i + 1] += d.y;
  }
}

Delta rotation(Point pivot, float radians) {
  return [=](float x, float y) { return Point{-(y - pivot.y) * radians, (x - pivot.x) * radians}; };
}

constexpr Point kNeck{0.0f, 0.14f};
constexpr Point kWaist{0.0f, -1.0f};

// Everything on the head: it turns (front layers further, `depth`), nods, tilts about the neck, leans with
// the body and rises with the breath.
void head(puppet::Mesh& mesh, float depth) {
  deform(mesh, angle_x, [=](float, float) { return Point{0.0042f * depth, 0}; });
  deform(mesh, angle_y, [=](float, float) { return Point{0, 0.0032f * depth}; });
  deform(mesh, angle_z, rotation(kNeck, kDegree));
  deform(mesh, body_angle_x, rotation(kWaist, 0.6f * kDegree));
  deform(mesh, breath, [](float, float) { return Point{0, 0.008f}; });
}

// The body leans from the waist and its chest and shoulders rise with the breath.
void body(puppet::Mesh& mesh) {
  deform(mesh, body_angle_x, [](float x, float y) {
    const float w = std::clamp((y - kWaist.y) / 1.0f, 0.0f, 1.0f);
    return Point{-(y - kWaist.y) * 0.6f * kDegree * w, x * 0.6f * kDegree * w};
  });
  deform(mesh, breath, [](float x, float y) {
    const float w = std::clamp((y + 0.7f) / 0.6f, 0.0f, 1.0f);
    return Point{x * 0.02f * w, 0.012f * w};
  });
  deform(mesh, angle_x, [](float, float y) {
    return Point{0.0008f * std::clamp((y + 0.3f) / 0.4f, 0.f, 1.f), 0};
  });
}

// Hair or cloth hanging from `root` turns about it, the more the further below it (`length`).
void swing(puppet::Mesh& mesh, std::uint32_t parameter, Point root, float degrees, float length) {
  deform(mesh, parameter, [=](float x, float y) {
    const float w = std::pow(std::clamp((root.y - y) / length, 0.0f, 1.0f), 1.3f);
    const float a = degrees * kDegree * w;
    return Point{-(y - root.y) * a, (x - root.x) * a * 0.3f};
  });
}

// A shape whose rest is a point (`origin`) and which grows to its drawn form as `parameter` goes to 1.
void grow_from(puppet::Mesh& mesh, std::uint32_t parameter, Point origin) {
  std::vector<float> full = mesh.positions;
  for (std::size_t i = 0; i < mesh.positions.size(); i += 2) {
    mesh.positions[i] = origin.x;
    mesh.positions[i + 1] = origin.y;
  }
  mesh.bindings.push_back({parameter, {}});
  for (std::size_t i = 0; i < full.size(); i += 2) {
    mesh.bindings.back().deltas.push_back(full[i] - origin.x);
    mesh.bindings.back().deltas.push_back(full[i + 1] - origin.y);
  }
}

// Moves the vertices from their drawn places (`from`) to `to`, vertex by vertex, as `parameter` goes to
// 1; the rest stays `from`.
void morph(puppet::Mesh& mesh, std::uint32_t parameter, const std::vector<float>& to) {
  mesh.bindings.push_back({parameter, {}});
  for (std::size_t i = 0; i < to.size(); ++i)
    mesh.bindings.back().deltas.push_back(to[i] - mesh.positions[i]);
}

// ---- shapes ------------------------------------------------------------------------------------------

Polyline ellipse(Point c, float rx, float ry, int n = 40) {
  Polyline out;
  for (int i = 0; i < n; ++i) {
    const float a = 2 * kPi * static_cast<float>(i) / static_cast<float>(n);
    out.push_back({c.x + rx * std::cos(a), c.y + ry * std::sin(a)});
  }
  return out;
}

Polyline flower(Point c, float r, int petals) {
  Polyline out;
  for (int i = 0; i < 60; ++i) {
    const float a = 2 * kPi * static_cast<float>(i) / 60;
    const float rr = r * (0.55f + 0.45f * std::fabs(std::cos(a * static_cast<float>(petals) / 2)));
    out.push_back({c.x + rr * std::cos(a), c.y + rr * std::sin(a)});
  }
  return out;
}

// A drop hanging from its pointed tip, round at the bottom.
Polyline drop(Point tip, float r) {
  Polyline out;
  for (int i = 0; i < 32; ++i) {
    const float a = 2 * kPi * static_cast<float>(i) / 32;
    out.push_back({tip.x + r * std::sin(a) * std::sin(a / 2), tip.y - r * (1 - std::cos(a)) * 1.1f});
  }
  return out;
}

Polyline arc(Point from, Point to, float bulge, int n = 16) {
  Polyline out;
  for (int i = 0; i <= n; ++i) {
    const float t = static_cast<float>(i) / static_cast<float>(n);
    out.push_back({from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t + bulge * 4 * t * (1 - t)});
  }
  return out;
}

// ---- the character -----------------------------------------------------------------------------------

struct Layout {
  float face_w;
  float eye_y = 0.315f;
  float mouth_y = 0.150f;
};

void build_back_hair(Builder& b, const Design& d, const Layout& l) {
  const auto& p = d.palette;
  const float w = l.face_w;
  const auto back = b.swatch(Group::hair, p.hair, p.hair_shade);
  auto hang = [&](float side_w, float bottom, float degrees) {
    Polyline outline;
    for (int i = 0; i <= 12; ++i) {  // the top of the head, from the right side over to the left
      const float a = kPi * static_cast<float>(i) / 12;
      outline.push_back({(w + 0.08f) * std::cos(a), 0.45f + 0.42f * std::sin(a)});
    }
    outline.push_back({-side_w, 0.2f});
    for (int i = 0; i <= 8; ++i) {  // the ends, a little uneven
      const float t = static_cast<float>(i) / 8;
      const float x = -side_w + 2 * side_w * t;
      outline.push_back(
          {x, bottom + ((i % 2) != 0 ? 0.05f : 0.0f) + 0.08f * (1 - 4 * (t - 0.5f) * (t - 0.5f))});
    }
    outline.push_back({side_w, 0.2f});
    auto& mesh = b.fan(outline, {0, (0.45f + bottom) / 2}, back);
    head(mesh, 0.6f);
    swing(mesh, hair_back, {0, 0.5f}, degrees, 0.5f - bottom);
  };
  switch (d.hair) {
    case HairStyle::long_straight:
      hang(w + 0.12f, -0.55f, 16);
      break;
    case HairStyle::very_long_braid:
      hang(w + 0.14f, -0.95f, 12);
      break;
    case HairStyle::bob:
    case HairStyle::twin_tails:
      hang(w + 0.07f, 0.08f, 10);
      break;
    case HairStyle::short_spiky: {
      Polyline outline;
      for (int i = 0; i <= 30; ++i) {
        const float a = -0.25f * kPi + 1.5f * kPi * static_cast<float>(i) / 30;
        const float spike = (i % 3 == 1 && std::sin(a) > 0.3f) ? 0.07f : 0.0f;
        outline.push_back({(w + 0.06f + spike) * std::cos(a), 0.48f + (0.40f + spike) * std::sin(a)});
      }
      auto& mesh = b.fan(outline, {0, 0.5f}, back);
      head(mesh, 0.6f);
      swing(mesh, hair_back, {0, 0.6f}, 4, 0.5f);
      break;
    }
  }
  if (d.hair == HairStyle::twin_tails) {
    const auto tail = b.swatch(Group::hair, p.hair_light, p.hair_shade);
    for (const float s : {-1.0f, 1.0f}) {
      const Point root{s * (w + 0.02f), 0.66f};
      Polyline outline;
      for (int i = 0; i <= 20; ++i) {
        const float t = static_cast<float>(i) / 20;
        const float width = 0.04f + 0.09f * std::sin(t * kPi * 0.85f);
        outline.push_back({root.x + s * (0.10f * std::sin(t * kPi * 0.7f) + width), root.y - 1.05f * t});
      }
      for (int i = 20; i >= 0; --i) {
        const float t = static_cast<float>(i) / 20;
        const float width = 0.04f + 0.09f * std::sin(t * kPi * 0.85f);
        outline.push_back(
            {root.x + s * (0.10f * std::sin(t * kPi * 0.7f) - width * 0.6f), root.y - 1.05f * t});
      }
      auto& mesh = b.fan(outline, {root.x + s * 0.1f, root.y - 0.4f}, tail);
      head(mesh, 0.6f);
      swing(mesh, hair_back, root, 22, 1.0f);
    }
  }
}

void build_body(Builder& b, const Design& d) {
  const auto& p = d.palette;
  const float sw = d.shoulder_width;
  if (d.outfit == Outfit::hoodie) {  // the hood lies behind the neck
    auto& hood =
        b.fan(ellipse({0, -0.04f}, 0.27f, 0.11f), {0, -0.04f}, b.flat(Group::clothes, p.clothes_shade));
    body(hood);
  }
  // Neck and its shadow under the chin.
  auto& neck = b.fan({{-0.07f, 0.16f}, {0.07f, 0.16f}, {0.08f, -0.1f}, {-0.08f, -0.1f}}, {0, 0.03f},
                     b.swatch(Group::face, p.skin_shade, p.skin));
  body(neck);
  const float cloth_top = d.outfit == Outfit::jacket_open ? -0.02f : -0.05f;
  Polyline torso = {{-0.10f, cloth_top},   {-sw * 0.7f, -0.09f}, {-sw, -0.19f},        {-sw - 0.04f, -0.45f},
                    {-sw - 0.03f, -1.25f}, {sw + 0.03f, -1.25f}, {sw + 0.04f, -0.45f}, {sw, -0.19f},
                    {sw * 0.7f, -0.09f},   {0.10f, cloth_top}};
  if (d.outfit == Outfit::sweater_scarf || d.outfit == Outfit::hoodie)
    torso.push_back({0, cloth_top - 0.05f});
  auto& chest = b.fan(torso, {0, -0.6f}, b.swatch(Group::clothes, p.clothes_light, p.clothes_shade));
  body(chest);
  // The arms against the body.
  const auto fold = b.flat(Group::clothes, p.clothes_shade);
  for (const float s : {-1.0f, 1.0f}) {
    auto& line =
        b.strip(arc({s * (sw - 0.05f), -0.32f}, {s * (sw - 0.08f), -1.25f}, s * 0.01f), 0.014f, 0.01f, fold);
    body(line);
  }
  const auto inner = b.swatch(Group::clothes, p.inner, mix(p.inner, p.clothes_shade, 0.25f));
  const auto accent = b.swatch(Group::accessories, p.accent, p.accent_shade);
  const auto metal = b.flat(Group::accessories, p.metal);
  switch (d.outfit) {
    case Outfit::sweater_scarf: {
      for (const float y : {-1.05f, -1.1f}) {
        auto& rib = b.strip(arc({-sw, y}, {sw, y}, -0.01f), 0.008f, 0.008f, fold);
        body(rib);
      }
      auto& wrap = b.fan(
          {{-0.19f, -0.01f}, {0, 0.02f}, {0.19f, -0.01f}, {0.22f, -0.12f}, {0, -0.16f}, {-0.22f, -0.12f}},
          {0, -0.07f}, accent);
      body(wrap);
      auto& end = b.fan({{0.05f, -0.1f}, {0.14f, -0.1f}, {0.17f, -0.58f}, {0.13f, -0.62f}, {0.08f, -0.58f}},
                        {0.11f, -0.3f}, accent);
      body(end);
      swing(end, cloth_swing, {0.1f, -0.1f}, 14, 0.5f);
      for (int i = 0; i < 3; ++i) {
        const float y = -0.5f - 0.03f * static_cast<float>(i);
        auto& fringe = b.strip({{0.085f, y}, {0.165f, y - 0.005f}}, 0.006f, 0.006f,
                               b.flat(Group::accessories, p.accent_shade));
        body(fringe);
        swing(fringe, cloth_swing, {0.1f, -0.1f}, 14, 0.5f);
      }
      break;
    }
    case Outfit::cardigan_collar: {
      auto& shirt = b.fan({{-0.1f, -0.05f}, {0.1f, -0.05f}, {0.0f, -0.5f}}, {0, -0.2f}, inner);
      body(shirt);
      for (const float s : {-1.0f, 1.0f}) {
        auto& collar =
            b.fan({{0, -0.07f}, {s * 0.11f, -0.03f}, {s * 0.13f, -0.14f}}, {s * 0.08f, -0.08f}, inner);
        body(collar);
        auto& edge = b.strip(arc({s * 0.02f, -0.48f}, {s * 0.1f, -1.25f}, 0), 0.012f, 0.012f, fold);
        body(edge);
      }
      auto& tie =
          b.fan({{-0.025f, -0.08f}, {0.025f, -0.08f}, {0.035f, -0.34f}, {0, -0.38f}, {-0.035f, -0.34f}},
                {0, -0.2f}, b.swatch(Group::accessories, p.iris_bottom, p.iris_top));
      body(tie);
      swing(tie, cloth_swing, {0, -0.08f}, 12, 0.3f);
      for (int i = 0; i < 4; ++i) {
        auto& button = b.fan(ellipse({-0.07f, -0.62f - 0.15f * static_cast<float>(i)}, 0.014f, 0.014f, 16),
                             {-0.07f, -0.62f - 0.15f * static_cast<float>(i)}, metal);
        body(button);
      }
      break;
    }
    case Outfit::hoodie: {
      auto& pocket = b.fan({{-0.24f, -0.8f}, {0.24f, -0.8f}, {0.3f, -1.1f}, {-0.3f, -1.1f}}, {0, -0.95f},
                           b.swatch(Group::clothes, p.clothes, p.clothes_shade));
      body(pocket);
      for (const float s : {-1.0f, 1.0f}) {
        auto& string = b.strip(arc({s * 0.06f, -0.08f}, {s * 0.075f, -0.46f}, 0), 0.012f, 0.012f,
                               b.flat(Group::accessories, p.inner));
        body(string);
        swing(string, cloth_swing, {s * 0.06f, -0.08f}, 18, 0.38f);
        auto& tip = b.fan(ellipse({s * 0.075f, -0.47f}, 0.012f, 0.022f, 16), {s * 0.075f, -0.47f}, accent);
        body(tip);
        swing(tip, cloth_swing, {s * 0.06f, -0.08f}, 18, 0.38f);
      }
      break;
    }
    case Outfit::wrap_dress: {
      auto& under = b.fan({{-0.1f, -0.05f}, {0.1f, -0.05f}, {0.02f, -0.42f}}, {0, -0.18f}, inner);
      body(under);
      auto& lapel = b.strip(arc({-0.1f, -0.05f}, {0.1f, -0.6f}, 0), 0.03f, 0.03f,
                            b.swatch(Group::clothes, p.clothes_shade, p.clothes));
      body(lapel);
      auto& sash =
          b.fan({{-sw - 0.04f, -0.58f}, {sw + 0.04f, -0.58f}, {sw + 0.04f, -0.7f}, {-sw - 0.04f, -0.7f}},
                {0, -0.64f}, accent);
      body(sash);
      for (const float dx : {0.0f, 0.07f}) {
        auto& end =
            b.fan({{0.12f + dx, -0.66f}, {0.18f + dx, -0.66f}, {0.2f + dx, -1.12f}, {0.14f + dx, -1.08f}},
                  {0.16f + dx, -0.85f}, accent);
        body(end);
        swing(end, cloth_swing, {0.15f + dx, -0.66f}, 16, 0.45f);
      }
      auto& knot = b.fan(ellipse({0.16f, -0.64f}, 0.05f, 0.045f, 20), {0.16f, -0.64f}, metal);
      body(knot);
      break;
    }
    case Outfit::jacket_open: {
      auto& shirt =
          b.fan({{-0.12f, -0.02f}, {0.12f, -0.02f}, {0.16f, -1.25f}, {-0.16f, -1.25f}}, {0, -0.6f}, inner);
      body(shirt);
      auto& open = b.fan({{-0.06f, -0.02f}, {0.06f, -0.02f}, {0, -0.16f}}, {0, -0.06f},
                         b.swatch(Group::face, p.skin_shade, p.skin));
      body(open);
      for (const float s : {-1.0f, 1.0f}) {
        auto& lapel =
            b.fan({{s * 0.11f, -0.02f}, {s * 0.22f, -0.2f}, {s * 0.17f, -0.3f}, {s * 0.13f, -0.62f}},
                  {s * 0.16f, -0.2f}, b.swatch(Group::clothes, p.clothes_shade, p.clothes));
        body(lapel);
        auto& edge = b.strip(arc({s * 0.13f, -0.62f}, {s * 0.15f, -1.25f}, 0), 0.014f, 0.014f, fold);
        body(edge);
      }
      auto& chain = b.strip(arc({-0.07f, -0.02f}, {0.07f, -0.02f}, -0.14f), 0.006f, 0.006f, metal);
      body(chain);
      swing(chain, cloth_swing, {0, -0.02f}, 8, 0.15f);
      auto& pendant =
          b.fan({{0, -0.15f}, {0.025f, -0.18f}, {0, -0.23f}, {-0.025f, -0.18f}}, {0, -0.185f}, accent);
      body(pendant);
      swing(pendant, cloth_swing, {0, -0.02f}, 10, 0.15f);
      break;
    }
  }
}

void build_face(Builder& b, const Design& d, const Layout& l) {
  const auto& p = d.palette;
  const float w = l.face_w;
  const auto crown = b.swatch(Group::hair, p.hair_light, p.hair);
  auto& back_of_head = b.fan(ellipse({0, 0.47f}, w + 0.05f, 0.38f), {0, 0.47f}, crown);
  head(back_of_head, 0.7f);
  const auto skin_ears = b.swatch(Group::face, p.skin, p.skin_shade);
  for (const float s : {-1.0f, 1.0f}) {
    auto& ear =
        b.fan(ellipse({s * (w - 0.005f), 0.3f}, 0.035f, 0.055f, 20), {s * (w - 0.005f), 0.3f}, skin_ears);
    head(ear, 0.8f);
  }
  // The face: round above the cheeks, down to the chin, pointed or square.
  Polyline outline;
  for (int i = 0; i <= 16; ++i) {
    const float a = kPi * static_cast<float>(i) / 16;
    outline.push_back({w * std::cos(a), 0.38f + 0.36f * std::sin(a)});
  }
  for (int i = 1; i < 16; ++i) {
    const float s = static_cast<float>(i) / 16;  // from the left cheek down to the chin
    const float pointed = w * std::pow(std::cos(s * kPi / 2), 0.75f);
    const float square = w * (1 - 0.45f * s * s * s);
    const float x = pointed + (square - pointed) * d.jaw;
    outline.push_back({-x, 0.38f - (0.38f - 0.03f) * std::pow(s, 0.9f)});
  }
  outline.push_back({0, 0.03f});
  for (int i = 15; i >= 1; --i) {
    const float s = static_cast<float>(i) / 16;
    const float pointed = w * std::pow(std::cos(s * kPi / 2), 0.75f);
    const float square = w * (1 - 0.45f * s * s * s);
    const float x = pointed + (square - pointed) * d.jaw;
    outline.push_back({x, 0.38f - (0.38f - 0.03f) * std::pow(s, 0.9f)});
  }
  const auto skin = b.flat(Group::face, p.skin);
  auto& face = b.fan(outline, {0, 0.4f}, skin);
  head(face, 1.0f);

  // Cheeks that flush with joy, anger and embarrassment.
  for (const float s : {-1.0f, 1.0f}) {
    const Point c{s * w * 0.58f, 0.215f};
    auto& blush = b.fan(ellipse(c, 0.062f, 0.026f, 24), c, b.flat(Group::face, p.blush), 0.55f);
    grow_from(blush, cheek, c);
    head(blush, 1.2f);
  }
  auto& nose = b.fan(ellipse({0.004f, 0.215f}, 0.01f, 0.014f, 12), {0.004f, 0.215f},
                     b.flat(Group::face, p.skin_shade));
  head(nose, 1.5f);

  // Eyes: white, iris, pupil and light under a lid of skin that closes over them, then the lashes.
  for (const float s : {-1.0f, 1.0f}) {
    const std::uint32_t open = s < 0 ? eye_l_open : eye_r_open;
    const float ew = d.eye_width, eh = d.eye_height;
    const Point c{s * w * 0.46f, l.eye_y};
    auto tilt = [&](float x) { return d.eye_tilt * (x - c.x) / ew * s; };
    auto top_edge = [&](float x) {
      const float u = std::clamp((x - c.x) / ew, -1.0f, 1.0f);
      return c.y + 0.92f * eh * std::sqrt(1 - u * u) + tilt(x);
    };
    Polyline white;
    for (int i = 0; i < 36; ++i) {
      const float a = 2 * kPi * static_cast<float>(i) / 36;
      const float x = c.x + ew * std::cos(a);
      white.push_back({x, c.y + eh * std::sin(a) * (std::sin(a) > 0 ? 0.92f : 0.72f) + tilt(x)});
    }
    auto scale = [](Point centre, float sx, float sy) {
      return [=](float x, float y) { return Point{(x - centre.x) * (sx - 1), (y - centre.y) * (sy - 1)}; };
    };
    auto& sclera = b.fan(white, c, b.swatch(Group::eyes, {236, 236, 244}, {255, 255, 255}));
    deform(sclera, eye_wide, scale(c, 1.06f, 1.2f));
    head(sclera, 1.3f);
    const Point ic{c.x, c.y - 0.02f * eh};
    auto& iris =
        b.fan(ellipse(ic, ew * 0.54f, eh * 0.74f, 32), ic, b.swatch(Group::eyes, p.iris_top, p.iris_bottom));
    auto& pupil = b.fan(ellipse({ic.x, ic.y - 0.05f * eh}, ew * 0.25f, eh * 0.4f, 24), ic,
                        b.flat(Group::eyes, mix(p.iris_top, {10, 10, 20}, 0.6f)));
    deform(pupil, eye_wide, scale(ic, 0.55f, 0.55f));
    auto& light = b.fan(ellipse({ic.x + 0.24f * ew, ic.y + 0.32f * eh}, ew * 0.17f, ew * 0.17f, 16), ic,
                        b.flat(Group::eyes, {255, 255, 255}));
    auto& glint = b.fan(ellipse({ic.x - 0.2f * ew, ic.y - 0.4f * eh}, ew * 0.08f, ew * 0.08f, 12), ic,
                        b.flat(Group::eyes, {255, 255, 255}), 0.8f);
    for (auto* part : {&iris, &pupil, &light, &glint}) {
      const float reach = part == &light || part == &glint ? 0.2f : 0.28f;
      deform(*part, eye_ball_x, [=](float, float) { return Point{ew * reach, 0}; });
      deform(*part, eye_ball_y, [=](float, float) { return Point{0, eh * 0.2f}; });
      deform(*part, eye_wide, scale(ic, 0.92f, 0.92f));
      head(*part, 1.3f);
    }
    // The lid: drawn closed, opened by the eye's parameter; skin on skin, so only the part over the eye
    // shows.
    const int n = 14;
    auto closed_y = [&](float x) {
      const float u = (x - c.x) / (ew * 1.25f);
      return c.y - 0.84f * eh + 0.12f * eh * u * u + tilt(x) * 0.5f;
    };
    Polyline lid;
    std::vector<float> lid_open;
    for (int i = 0; i <= n; ++i) {
      const float x = c.x - ew * 1.25f + 2.5f * ew * static_cast<float>(i) / n;
      lid.push_back({x, closed_y(x)});
    }
    lid.push_back({c.x + ew * 1.25f, c.y + eh * 1.9f});
    lid.push_back({c.x - ew * 1.25f, c.y + eh * 1.9f});
    auto& lid_mesh = b.fan(lid, {c.x, c.y + 1.5f * eh}, skin);
    lid_open = lid_mesh.positions;
    for (int i = 0; i <= n; ++i) lid_open[2 * (i + 1) + 1] = top_edge(lid_open[2 * (i + 1)]) + 0.03f * eh;
    morph(lid_mesh, open, lid_open);
    deform(lid_mesh, eye_wide, [&](float, float y) {
      return Point{0, y < c.y + eh * 1.5f ? 0.2f * eh : 0.0f};
    });
    head(lid_mesh, 1.3f);
    // The upper lashes follow the lid; closed they are a soft curve, with a smile an arch.
    Polyline lash_closed, lash_open, lash_smile;
    for (int i = 0; i <= 16; ++i) {
      const float x = c.x - s * ew * 1.02f + s * 2.1f * ew * static_cast<float>(i) / 16;
      const float u = (x - c.x) / ew;
      lash_closed.push_back({x, closed_y(x) + 0.004f});
      lash_open.push_back({x, (std::fabs(u) <= 1 ? top_edge(x) : c.y + tilt(x)) + 0.01f});
      lash_smile.push_back({x, c.y - 0.2f * eh + 0.45f * eh * std::max(0.0f, 1 - u * u) + tilt(x) * 0.5f});
    }
    const auto lash_colour = b.flat(Group::eyes, p.lash);
    const float thick = 0.016f + 0.004f * (d.eye_height - 0.06f) / 0.03f;
    auto& lash = b.strip(lash_closed, thick * 0.6f, thick * 1.3f, lash_colour);
    morph(lash, open, Builder::strip_positions(lash_open, thick * 0.6f, thick * 1.3f));
    morph(lash, eye_smile, Builder::strip_positions(lash_smile, thick * 0.6f, thick * 1.3f));
    deform(lash, eye_wide, [&](float, float) { return Point{0, 0.2f * eh}; });
    head(lash, 1.3f);
    Polyline lower;
    for (int i = 0; i <= 10; ++i) {
      const float x = c.x - 0.7f * ew + 1.4f * ew * static_cast<float>(i) / 10;
      const float u = (x - c.x) / ew;
      lower.push_back({x, c.y - 0.72f * eh * std::sqrt(std::max(0.0f, 1 - u * u)) + tilt(x) - 0.008f});
    }
    auto& lower_lash = b.strip(lower, 0.005f, 0.005f, lash_colour, 0.6f);
    deform(lower_lash, eye_smile, [&](float x, float) {
      const float u = (x - c.x) / ew;
      return Point{0, 0.3f * eh * (1 - u * u)};
    });
    head(lower_lash, 1.3f);

    // Tears well up under the eye and run down the cheek.
    const Point tear_top{c.x + s * 0.5f * ew, c.y - 0.75f * eh};
    auto tear_shape = drop({tear_top.x, tear_top.y - 0.03f}, 0.022f);
    auto& drop_mesh = b.fan(tear_shape, {tear_top.x, tear_top.y - 0.06f},
                            b.swatch(Group::effects, {220, 240, 255}, {120, 180, 250}), 0.85f);
    grow_from(drop_mesh, tear, tear_top);
    head(drop_mesh, 1.3f);

    // The eyebrow: up and down, and its inner end raised (worry) or lowered (anger).
    const std::uint32_t brow_y = s < 0 ? brow_l_y : brow_r_y;
    const std::uint32_t brow_angle = s < 0 ? brow_l_angle : brow_r_angle;
    const Point bc{c.x + s * 0.1f * ew, c.y + 1.55f * eh + 0.02f};
    auto& brow =
        b.strip(arc({bc.x - s * 0.95f * ew, bc.y - 0.005f}, {bc.x + s * 1.05f * ew, bc.y - 0.02f}, 0.02f),
                d.brow_thickness, d.brow_thickness * 0.55f, b.flat(Group::eyes, p.brow));
    deform(brow, brow_y, [](float, float) { return Point{0, 0.03f}; });
    deform(brow, brow_angle, rotation(bc, -s * 0.32f));
    head(brow, 1.25f);
  }

  // The mouth: a line at rest that opens into its inside, with teeth and tongue; its form raises or lowers
  // the corners.
  const float mw = 0.05f + 0.012f * d.jaw;
  const Point mc{0, l.mouth_y};
  const int n = 16;
  auto upper = [&](float u) { return mc.y + 0.004f - 0.004f * u * u; };
  auto open_lower = [&](float u) { return -0.085f * std::pow(1 - u * u, 0.8f); };
  auto form_delta = [&](float u) { return Point{0.1f * mw * u, 0.024f * u * u - 0.008f}; };
  Polyline mouth_outline;
  std::vector<float> open_to;
  for (int i = 0; i <= n; ++i) {
    const float u = -1 + 2 * static_cast<float>(i) / n;
    mouth_outline.push_back({u * mw, upper(u)});
  }
  for (int i = n - 1; i >= 1; --i) {
    const float u = -1 + 2 * static_cast<float>(i) / n;
    mouth_outline.push_back({u * mw, upper(u) - 0.007f});
  }
  auto& mouth = b.fan(mouth_outline, {0, upper(0) - 0.0035f},
                      b.swatch(Group::face, mix(p.lash, {120, 30, 40}, 0.6f), {170, 60, 70}));
  {
    std::vector<float> to = mouth.positions;
    std::vector<float> formed = mouth.positions;
    for (std::size_t v = 0; v < to.size() / 2; ++v) {
      const float x = to[2 * v];
      const float u = x / mw;
      const bool centre = v == 0;
      const bool lower = !centre && v > static_cast<std::size_t>(n) + 1;
      if (centre) {
        to[2 * v + 1] += -0.035f;
      } else if (lower) {
        to[2 * v + 1] += open_lower(u);
        to[2 * v] -= 0.1f * mw * u;
      } else {
        to[2 * v + 1] += 0.008f * (1 - u * u);
        to[2 * v] -= 0.1f * mw * u;
      }
      const auto f = form_delta(u);
      if (!centre) {
        formed[2 * v] += f.x;
        formed[2 * v + 1] += f.y * (lower ? 0.7f : 1.0f);
      }
    }
    morph(mouth, mouth_open, to);
    morph(mouth, mouth_form, formed);
    head(mouth, 1.4f);
  }
  // Teeth under the upper lip and the tongue on the lower, both flat against the line at rest.
  auto band = [&](float reach, bool top, Rgb a, Rgb z) -> puppet::Mesh& {
    Polyline rest;
    std::vector<float> grown;
    const int m = 10;
    for (int i = 0; i <= m; ++i) {
      const float u = -reach + 2 * reach * static_cast<float>(i) / m;
      rest.push_back({u * mw, top ? upper(u) : upper(u) - 0.007f});
    }
    for (int i = m; i >= 0; --i) {
      const float u = -reach + 2 * reach * static_cast<float>(i) / m;
      rest.push_back({u * mw, top ? upper(u) : upper(u) - 0.007f});
    }
    auto& mesh = b.fan(rest, {0, top ? upper(0) : upper(0) - 0.007f}, b.swatch(Group::face, a, z));
    grown = mesh.positions;
    grown[1] += top ? 0.0f : open_lower(0) * 0.75f;
    for (int i = 0; i <= m; ++i) {
      const float u = -reach + 2 * reach * static_cast<float>(i) / m;
      const std::size_t outer = 1 + static_cast<std::size_t>(i),
                        inner_index = 1 + static_cast<std::size_t>(2 * m + 1 - i);
      if (top) {
        grown[2 * outer + 1] += 0.008f * (1 - u * u);
        grown[2 * inner_index + 1] +=
            0.008f * (1 - u * u) - 0.016f * std::sqrt(1 - (u / reach) * (u / reach) * 0.6f);
        grown[1] = grown[2 * inner_index + 1] + 0.008f;
      } else {
        grown[2 * outer + 1] += open_lower(u) * 0.96f + 0.004f;
        grown[2 * inner_index + 1] +=
            open_lower(u) * 0.96f + 0.03f * std::sqrt(std::max(0.0f, 1 - (u / reach) * (u / reach)));
      }
      grown[2 * outer] -= 0.1f * mw * u;
      grown[2 * inner_index] -= 0.1f * mw * u;
    }
    morph(mesh, mouth_open, grown);
    std::vector<float> formed = mesh.positions;
    for (std::size_t v = 1; v < formed.size() / 2; ++v) {
      const auto f = form_delta(formed[2 * v] / mw);
      formed[2 * v] += f.x;
      formed[2 * v + 1] += f.y * (top ? 1.0f : 0.7f);
    }
    morph(mesh, mouth_form, formed);
    head(mesh, 1.4f);
    return mesh;
  };
  band(0.7f, true, {255, 255, 255}, {230, 230, 236});
  band(0.5f, false, {236, 120, 130}, {200, 80, 96});
}

void build_front_hair(Builder& b, const Design& d, const Layout& l) {
  const auto& p = d.palette;
  const float w = l.face_w;
  const auto hair = b.swatch(Group::hair, p.hair_light, p.hair);
  // Side locks in front of the ears.
  auto lock = [&](float s, float bottom, float curl) {
    const Point root{s * (w - 0.005f), 0.62f};
    Polyline line = arc(root, {s * (w + 0.01f) - s * curl, bottom}, s * 0.02f, 12);
    auto& mesh = b.strip(line, 0.075f, 0.012f, hair);
    head(mesh, 1.05f);
    swing(mesh, hair_side, root, 18, 0.62f - bottom);
  };
  switch (d.hair) {
    case HairStyle::long_straight:
      lock(-1, -0.1f, 0.0f);
      lock(1, -0.1f, 0.0f);
      break;
    case HairStyle::bob:
      lock(-1, 0.1f, 0.06f);
      lock(1, 0.1f, 0.06f);
      break;
    case HairStyle::twin_tails:
      lock(-1, 0.2f, 0.02f);
      lock(1, 0.2f, 0.02f);
      break;
    case HairStyle::very_long_braid: {
      lock(-1, 0.02f, 0.0f);
      // The braid over the right shoulder, in front of the body.
      const Point root{w - 0.02f, 0.36f};
      Polyline line = arc(root, {w + 0.06f, -0.62f}, 0.05f, 16);
      auto& braid = b.strip(line, 0.085f, 0.05f, b.swatch(Group::hair, p.hair, p.hair_shade));
      head(braid, 0.9f);
      swing(braid, hair_side, root, 12, 1.0f);
      for (int i = 1; i <= 6; ++i) {
        const auto& at = line[static_cast<std::size_t>(i) * 2];
        auto& knot = b.strip(arc({at.x - 0.035f, at.y + 0.01f}, {at.x + 0.035f, at.y - 0.02f}, -0.01f, 6),
                             0.012f, 0.012f, b.flat(Group::hair, p.hair_shade));
        head(knot, 0.9f);
        swing(knot, hair_side, root, 12, 1.0f);
      }
      const auto& end = line.back();
      auto& tie = b.fan(ellipse({end.x, end.y}, 0.03f, 0.02f, 16), end, b.flat(Group::accessories, p.accent));
      head(tie, 0.9f);
      swing(tie, hair_side, root, 12, 1.0f);
      break;
    }
    case HairStyle::short_spiky:
      lock(-1, 0.3f, 0.0f);
      lock(1, 0.3f, 0.0f);
      break;
  }
  // The fringe over the forehead: an arch over the head and strands whose tips stop above the brows.
  Polyline fringe;
  const float side = w + 0.05f;
  for (int i = 0; i <= 14; ++i) {
    const float a = kPi * static_cast<float>(i) / 14;
    fringe.push_back({side * std::cos(a), 0.5f + 0.39f * std::sin(a)});
  }
  struct Tip {
    float x, y;
  };
  std::vector<Tip> tips;
  switch (d.hair) {
    case HairStyle::long_straight:
    case HairStyle::very_long_braid:
      tips = {{-0.9f, 0.36f},  {-0.75f, 0.56f}, {-0.55f, 0.5f}, {-0.35f, 0.6f},
              {-0.15f, 0.52f}, {0.05f, 0.62f},  {0.25f, 0.53f}, {0.45f, 0.6f},
              {0.62f, 0.5f},   {0.8f, 0.57f},   {0.92f, 0.38f}};
      if (d.hair == HairStyle::very_long_braid)  // swept to one side
        for (auto& t : tips) t.y += 0.04f * t.x;
      break;
    case HairStyle::bob:
      for (int i = 0; i <= 16; ++i) {
        const float x = -0.95f + 1.9f * static_cast<float>(i) / 16;
        tips.push_back({x, (i % 2) != 0 ? 0.545f : 0.56f});
      }
      tips.front().y = tips.back().y = 0.42f;
      break;
    case HairStyle::twin_tails:
      tips = {{-0.9f, 0.42f}, {-0.7f, 0.55f}, {-0.5f, 0.5f}, {-0.28f, 0.6f}, {-0.1f, 0.51f}, {0.0f, 0.64f},
              {0.1f, 0.51f},  {0.28f, 0.6f},  {0.5f, 0.5f},  {0.7f, 0.55f},  {0.9f, 0.42f}};
      break;
    case HairStyle::short_spiky:
      tips = {{-0.92f, 0.45f}, {-0.78f, 0.62f}, {-0.62f, 0.5f}, {-0.45f, 0.68f},
              {-0.25f, 0.53f}, {-0.05f, 0.7f},  {0.15f, 0.54f}, {0.35f, 0.69f},
              {0.55f, 0.52f},  {0.72f, 0.66f},  {0.9f, 0.47f}};
      break;
  }
  for (const auto& t : tips) fringe.push_back({t.x * side, t.y});
  auto& bangs = b.fan(fringe, {0, 0.72f}, hair);
  head(bangs, 1.15f);
  swing(bangs, hair_front, {0, 0.9f}, 10, 0.4f);
  // A light band where the hair catches the light.
  auto& shine = b.strip(arc({-side * 0.7f, 0.73f}, {side * 0.7f, 0.73f}, 0.05f, 16), 0.018f, 0.01f,
                        b.flat(Group::hair, mix(p.hair_light, {255, 255, 255}, 0.45f)), 0.55f);
  head(shine, 1.15f);
  swing(shine, hair_front, {0, 0.9f}, 10, 0.4f);

  const auto metal = b.flat(Group::accessories, p.metal);
  const auto accent = b.swatch(Group::accessories, p.accent, p.accent_shade);
  switch (d.accessory) {
    case Accessory::none:
      break;
    case Accessory::glasses:
      for (const float s : {-1.0f, 1.0f}) {
        auto& frame =
            b.ring({s * w * 0.46f, l.eye_y + 0.005f}, d.eye_width * 1.4f, d.eye_height * 1.3f, 0.009f, metal);
        head(frame, 1.35f);
      }
      {
        auto& bridge = b.strip(arc({-w * 0.46f + d.eye_width * 1.4f, l.eye_y + 0.02f},
                                   {w * 0.46f - d.eye_width * 1.4f, l.eye_y + 0.02f}, 0.01f, 6),
                               0.008f, 0.008f, metal);
        head(bridge, 1.35f);
      }
      break;
    case Accessory::ribbons:
      for (const float s : {-1.0f, 1.0f}) {
        const Point c{s * (w + 0.02f), 0.68f};
        for (const float wing : {-1.0f, 1.0f}) {
          auto& loop =
              b.fan({{c.x, c.y}, {c.x + wing * 0.09f, c.y + 0.06f}, {c.x + wing * 0.1f, c.y - 0.05f}},
                    {c.x + wing * 0.06f, c.y}, accent);
          head(loop, 0.9f);
          swing(loop, hair_back, c, 6, 0.1f);
        }
        auto& knot = b.fan(ellipse(c, 0.025f, 0.025f, 16), c, b.flat(Group::accessories, p.accent_shade));
        head(knot, 0.9f);
      }
      break;
    case Accessory::flower: {
      const Point c{-(w + 0.01f), 0.6f};
      auto& petals =
          b.fan(flower(c, 0.065f, 5), c, b.swatch(Group::accessories, {250, 236, 246}, {236, 170, 210}));
      head(petals, 1.0f);
      auto& heart = b.fan(ellipse(c, 0.018f, 0.018f, 16), c, metal);
      head(heart, 1.0f);
      break;
    }
    case Accessory::earrings:
      for (const float s : {-1.0f, 1.0f}) {
        const Point c{s * (w + 0.0f), 0.25f};
        auto& stud = b.fan(ellipse(c, 0.012f, 0.012f, 12), c, metal);
        head(stud, 0.85f);
        auto& hoop = b.ring({c.x, c.y - 0.03f}, 0.02f, 0.026f, 0.006f, metal);
        head(hoop, 0.85f);
        swing(hoop, hair_side, c, 20, 0.06f);
      }
      break;
  }
}

void build_effects(Builder& b, const Design& d, const Layout& l) {
  const float w = l.face_w;
  // An anger mark on the forehead.
  {
    const Point c{w * 0.55f, 0.66f};
    Polyline mark;
    for (int i = 0; i < 16; ++i) {
      const float a = 2 * kPi * static_cast<float>(i) / 16 + kPi / 8;
      const float r = (i % 2) != 0 ? 0.022f : 0.06f;
      mark.push_back({c.x + r * std::cos(a), c.y + r * std::sin(a)});
    }
    auto& mesh = b.fan(mark, c, b.swatch(Group::effects, {255, 80, 70}, {200, 30, 40}));
    grow_from(mesh, anger_mark, c);
    head(mesh, 1.2f);
  }
  // A drop of sweat at the temple.
  {
    const Point tip{-(w + 0.03f), 0.56f};
    auto& mesh = b.fan(drop(tip, 0.03f), {tip.x, tip.y - 0.035f},
                       b.swatch(Group::effects, {230, 246, 255}, {130, 190, 250}), 0.9f);
    grow_from(mesh, sweat, tip);
    head(mesh, 1.1f);
  }
  // Gloom lines down the forehead.
  for (int i = 0; i < 4; ++i) {
    const float x = -0.15f + 0.1f * static_cast<float>(i);
    auto& line = b.strip({{x, 0.74f}, {x, 0.66f}, {x, 0.58f}}, 0.012f, 0.006f,
                         b.flat(Group::effects, {90, 70, 160}), 0.5f);
    grow_from(line, gloom, {x, 0.74f});
    head(line, 1.2f);
  }
  (void)d;
}

std::string write_json(const json::Value& value) { return json::to_pretty(value) + "\n"; }

json::Value physics_document(const Design& design) {
  struct Input {
    const char* id;
    const char* type;
    double weight;
  };
  struct Chain {
    const char* id;
    std::vector<Input> inputs;
    double length, mobility;
    const char* output;
    double scale;
  };
  const double reach =
      design.hair == HairStyle::very_long_braid || design.hair == HairStyle::twin_tails ? 1.3 : 1.0;
  const std::vector<Chain> chains = {
      {"Front hair",
       {{"ParamAngleX", "X", 0.004}, {"ParamAngleZ", "Angle", 0.8}, {"ParamBodyAngleX", "X", 0.004}},
       0.1,
       0.9,
       "ParamHairFront",
       1.0 / 20},
      {"Side hair",
       {{"ParamAngleX", "X", 0.005}, {"ParamAngleZ", "Angle", 1.0}, {"ParamBodyAngleX", "X", 0.008}},
       0.14 * reach,
       0.93,
       "ParamHairSide",
       1.0 / 22},
      {"Back hair",
       {{"ParamAngleX", "X", 0.004}, {"ParamAngleZ", "Angle", 0.6}, {"ParamBodyAngleX", "X", 0.01}},
       0.2 * reach,
       0.95,
       "ParamHairBack",
       1.0 / 25},
      {"Clothes",
       {{"ParamBodyAngleX", "X", 0.012}, {"ParamAngleX", "X", 0.002}},
       0.15,
       0.92,
       "ParamClothSwing",
       1.0 / 25},
  };
  json::Array settings;
  for (const auto& chain : chains) {
    json::Array inputs;
    for (const auto& input : chain.inputs) {
      json::Value entry;
      entry.set("Id", input.id);
      entry.set("Type", input.type);
      entry.set("Weight", input.weight);
      inputs.push_back(std::move(entry));
    }
    json::Array vertices;
    vertices.emplace_back(json::Object{});
    for (int i = 0; i < 2; ++i) {
      json::Value vertex;
      vertex.set("Length", chain.length);
      vertex.set("Mobility", chain.mobility);
      vertex.set("Acceleration", 1.0);
      vertices.push_back(std::move(vertex));
    }
    json::Value output;
    output.set("Id", chain.output);
    output.set("Vertex", 2);
    output.set("Scale", chain.scale);
    json::Value setting;
    setting.set("Id", chain.id);
    setting.set("Input", std::move(inputs));
    setting.set("Vertices", std::move(vertices));
    json::Array outputs;
    outputs.push_back(std::move(output));
    setting.set("Output", std::move(outputs));
    settings.push_back(std::move(setting));
  }
  json::Value document;
  document.set("Version", 3);
  document.set("PhysicsSettings", std::move(settings));
  return document;
}

json::Value curve(const char* id, const std::vector<std::pair<double, double>>& points) {
  json::Array segments;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (i > 0) segments.emplace_back(0);
    segments.emplace_back(points[i].first);
    segments.emplace_back(points[i].second);
  }
  json::Value entry;
  entry.set("Target", "Parameter");
  entry.set("Id", id);
  entry.set("Segments", std::move(segments));
  return entry;
}

// A look around with a turn of the head that sets the hair swinging, and blinks.
json::Value idle_motion() {
  std::vector<std::pair<double, double>> blink;
  for (const double at : {1.2, 3.9, 6.1, 8.4}) {
    blink.insert(blink.end(), {{at, 1.0}, {at + 0.07, 0.0}, {at + 0.16, 1.0}});
  }
  blink.insert(blink.begin(), {0.0, 1.0});
  blink.push_back({9.0, 1.0});
  json::Array curves;
  curves.push_back(
      curve("ParamAngleX", {{0, 0}, {0.8, 14}, {2.6, 14}, {3.2, -10}, {5.2, -10}, {6.2, 0}, {9, 0}}));
  curves.push_back(curve("ParamAngleY", {{0, 0}, {1.5, 4}, {3.2, -3}, {5.2, 2}, {9, 0}}));
  curves.push_back(
      curve("ParamAngleZ", {{0, 0}, {0.8, 6}, {2.6, 6}, {3.2, -5}, {5.2, -5}, {6.2, 0}, {9, 0}}));
  curves.push_back(curve("ParamBodyAngleX", {{0, 0}, {1.0, 4}, {3.4, -4}, {6.4, 0}, {9, 0}}));
  curves.push_back(
      curve("ParamEyeBallX", {{0, 0}, {0.6, 0.7}, {2.6, 0.7}, {3.0, -0.6}, {5.2, -0.6}, {6.0, 0}, {9, 0}}));
  curves.push_back(curve("ParamEyeLOpen", blink));
  curves.push_back(curve("ParamEyeROpen", blink));
  json::Value meta;
  meta.set("Duration", 9.0);
  meta.set("Loop", false);
  json::Value document;
  document.set("Version", 3);
  document.set("Meta", std::move(meta));
  document.set("Curves", std::move(curves));
  return document;
}

json::Value expression(int index) {
  struct Entry {
    const char* id;
    double value;
    const char* blend;
  };
  static const std::vector<Entry> kEntries[6] = {
      // anger: brows drawn down to the middle, narrowed eyes, a hard frown, a flush and the mark
      {{"ParamBrowLAngle", -0.9, "Add"},
       {"ParamBrowRAngle", -0.9, "Add"},
       {"ParamBrowLY", -0.45, "Add"},
       {"ParamBrowRY", -0.45, "Add"},
       {"ParamEyeLOpen", 0.72, "Multiply"},
       {"ParamEyeROpen", 0.72, "Multiply"},
       {"ParamMouthForm", -0.9, "Add"},
       {"ParamMouthOpenY", 0.12, "Add"},
       {"ParamAngerMark", 1, "Overwrite"},
       {"ParamCheek", 0.4, "Overwrite"},
       {"ParamAngleY", -5, "Add"}},
      // disgust: one brow down, squinting, a sneer, the head turned away, gloom
      {{"ParamBrowLY", 0.25, "Add"},
       {"ParamBrowRY", -0.6, "Add"},
       {"ParamBrowLAngle", -0.3, "Add"},
       {"ParamBrowRAngle", -0.8, "Add"},
       {"ParamEyeLOpen", 0.6, "Multiply"},
       {"ParamEyeROpen", 0.45, "Multiply"},
       {"ParamMouthForm", -0.75, "Add"},
       {"ParamGloom", 0.8, "Overwrite"},
       {"ParamAngleZ", -7, "Add"},
       {"ParamAngleX", -10, "Add"},
       {"ParamEyeBallX", 0.6, "Add"}},
      // sadness: inner brows raised, eyes low and half shut, a frown, a tear, the head bowed
      {{"ParamBrowLAngle", 1, "Add"},
       {"ParamBrowRAngle", 1, "Add"},
       {"ParamBrowLY", -0.15, "Add"},
       {"ParamBrowRY", -0.15, "Add"},
       {"ParamEyeLOpen", 0.55, "Multiply"},
       {"ParamEyeROpen", 0.55, "Multiply"},
       {"ParamEyeBallY", -0.7, "Add"},
       {"ParamMouthForm", -0.8, "Add"},
       {"ParamTear", 1, "Overwrite"},
       {"ParamAngleY", -9, "Add"},
       {"ParamAngleZ", 4, "Add"}},
      // joy: smiling closed eyes, a wide open smile, flushed cheeks, raised brows, a tilt
      {{"ParamEyeLOpen", 0, "Overwrite"},
       {"ParamEyeROpen", 0, "Overwrite"},
       {"ParamEyeSmile", 1, "Overwrite"},
       {"ParamMouthForm", 1, "Add"},
       {"ParamMouthOpenY", 0.45, "Add"},
       {"ParamCheek", 1, "Overwrite"},
       {"ParamBrowLY", 0.35, "Add"},
       {"ParamBrowRY", 0.35, "Add"},
       {"ParamBrowLAngle", 0.15, "Add"},
       {"ParamBrowRAngle", 0.15, "Add"},
       {"ParamAngleZ", 6, "Add"},
       {"ParamAngleY", 4, "Add"}},
      // fear: brows up and together, wide eyes with small pupils glancing away, a tense open mouth, sweat
      {{"ParamBrowLY", 0.7, "Add"},
       {"ParamBrowRY", 0.7, "Add"},
       {"ParamBrowLAngle", 1, "Add"},
       {"ParamBrowRAngle", 1, "Add"},
       {"ParamEyeWide", 1, "Overwrite"},
       {"ParamEyeBallX", -0.6, "Add"},
       {"ParamMouthOpenY", 0.35, "Add"},
       {"ParamMouthForm", -0.7, "Add"},
       {"ParamSweat", 1, "Overwrite"},
       {"ParamGloom", 0.6, "Overwrite"},
       {"ParamAngleY", -6, "Add"},
       {"ParamAngleX", 8, "Add"}},
      // surprise: brows high, wide eyes, the mouth a round O, the head back
      {{"ParamBrowLY", 1, "Add"},
       {"ParamBrowRY", 1, "Add"},
       {"ParamBrowLAngle", 0.2, "Add"},
       {"ParamBrowRAngle", 0.2, "Add"},
       {"ParamEyeWide", 1, "Overwrite"},
       {"ParamMouthOpenY", 0.85, "Add"},
       {"ParamMouthForm", -0.3, "Add"},
       {"ParamAngleY", 7, "Add"}},
  };
  json::Array entries;
  for (const auto& entry : kEntries[index]) {
    json::Value parameter;
    parameter.set("Id", entry.id);
    parameter.set("Value", entry.value);
    parameter.set("Blend", entry.blend);
    entries.push_back(std::move(parameter));
  }
  json::Value document;
  document.set("Type", "Live2D Expression");
  document.set("Parameters", std::move(entries));
  return document;
}

fixture::RgbaImage texture(const std::vector<std::pair<Rgb, Rgb>>& cells) {
  fixture::RgbaImage image{kTextureSide, kTextureSide,
                           std::vector<std::uint8_t>(std::size_t{kTextureSide} * kTextureSide * 4, 0)};
  for (std::size_t cell = 0; cell < cells.size(); ++cell) {
    const std::uint32_t x0 = static_cast<std::uint32_t>(cell % kCellsPerRow) * kCellPixels;
    const std::uint32_t y0 = static_cast<std::uint32_t>(cell / kCellsPerRow) * kCellPixels;
    for (std::uint32_t y = 0; y < kCellPixels; ++y) {
      const float t =
          std::clamp((static_cast<float>(y) - kCellInset) / (kCellPixels - 2 * kCellInset), 0.0f, 1.0f);
      const Rgb colour = mix(cells[cell].first, cells[cell].second, t);
      for (std::uint32_t x = 0; x < kCellPixels; ++x) {
        auto* pixel = &image.pixels[(std::size_t{y0 + y} * kTextureSide + x0 + x) * 4];
        pixel[0] = colour.r;
        pixel[1] = colour.g;
        pixel[2] = colour.b;
        pixel[3] = 255;
      }
    }
  }
  return image;
}

Result<void> write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  if (!out) return fail("could not write " + path.string());
  return {};
}

}  // namespace

Result<void> check_model(const puppet::ModelFile& model) {
  if (model.meshes.size() > puppet::kMaxMeshes)
    return fail("too many meshes: " + std::to_string(model.meshes.size()));
  for (std::size_t i = 0; i < model.meshes.size(); ++i) {
    const auto& mesh = model.meshes[i];
    const auto where = "mesh " + std::to_string(i) + ": ";
    if (mesh.positions.size() / 2 > puppet::kMaxMeshVertices || mesh.uvs.size() != mesh.positions.size())
      return fail(where + "vertices");
    if (mesh.indices.size() > puppet::kMaxMeshIndices) return fail(where + "indices");
    if (mesh.bindings.size() > puppet::kMaxMeshBindings)
      return fail(where + "bindings " + std::to_string(mesh.bindings.size()));
    for (const auto& binding : mesh.bindings) {
      if (binding.deltas.size() != mesh.positions.size())
        return fail(where + "deltas of parameter " + std::to_string(binding.parameter));
      for (const auto value : binding.deltas) {
        if (!std::isfinite(value)) return fail(where + "a delta is not finite");
      }
    }
    for (const auto value : mesh.positions) {
      if (!std::isfinite(value)) return fail(where + "a position is not finite");
    }
  }
  return {};
}

CharacterPaths character_paths(const Design& design) {
  CharacterPaths paths;
  paths.model = design.stem + ".safe.model3.json";
  paths.moc = design.stem + ".moc3";
  paths.physics = design.stem + ".physics3.json";
  paths.idle = "motions/Idle.motion3.json";
  for (std::size_t i = 0; i < 6; ++i)
    paths.expressions[i] = std::string("expressions/") + kExpressionNames[i] + ".exp3.json";
  for (std::uint32_t i = 0; i < design.texture_count; ++i) {
    paths.textures.push_back(design.stem + ".2048/texture_0" + std::to_string(i) + ".png");
  }
  return paths;
}

CharacterFiles build_character(const Design& design) {
  Builder builder(design);
  const Layout layout{design.face_width};
  build_back_hair(builder, design, layout);
  build_body(builder, design);
  build_face(builder, design, layout);
  build_front_hair(builder, design, layout);
  build_effects(builder, design, layout);

  CharacterFiles files;
  files.model = builder.finish();
  const auto paths = character_paths(design);
  json::Array textures;
  for (const auto& path : paths.textures) textures.push_back(json::Value(path));
  json::Array expressions;
  for (std::size_t i = 0; i < 6; ++i) {
    json::Value entry;
    entry.set("Name", kExpressionNames[i]);
    entry.set("File", paths.expressions[i]);
    expressions.push_back(std::move(entry));
  }
  json::Value idle;
  idle.set("File", paths.idle);
  json::Value motions;
  json::Array idle_motions;
  idle_motions.push_back(std::move(idle));
  motions.set("Idle", std::move(idle_motions));
  json::Value references;
  references.set("Moc", paths.moc);
  references.set("Textures", std::move(textures));
  references.set("Physics", paths.physics);
  references.set("Expressions", std::move(expressions));
  references.set("Motions", std::move(motions));
  json::Value layout_keys;
  layout_keys.set("CenterX", 0.0);
  layout_keys.set("CenterY", 0.0);
  json::Value document;
  document.set("Version", 3);
  document.set("FileReferences", std::move(references));
  document.set("Layout", std::move(layout_keys));
  files.model_document = write_json(document);
  files.physics = write_json(physics_document(design));
  files.idle_motion = write_json(idle_motion());
  for (int i = 0; i < 6; ++i) files.expressions[static_cast<std::size_t>(i)] = write_json(expression(i));
  for (const auto& cells : builder.cells()) files.textures.push_back(texture(cells));
  return files;
}

Result<void> write_character(const std::filesystem::path& folder, const Design& design) {
  const auto files = build_character(design);
  if (auto checked = check_model(files.model); !checked) return checked;
  const auto paths = character_paths(design);
  if (auto written = write_bytes(folder / paths.model, files.model_document); !written) return written;
  if (auto written = write_bytes(folder / paths.moc, puppet::write_model_file(files.model)); !written)
    return written;
  if (auto written = write_bytes(folder / paths.physics, files.physics); !written) return written;
  if (auto written = write_bytes(folder / paths.idle, files.idle_motion); !written) return written;
  for (std::size_t i = 0; i < 6; ++i)
    if (auto written = write_bytes(folder / paths.expressions[i], files.expressions[i]); !written)
      return written;
  for (std::size_t i = 0; i < files.textures.size(); ++i) {
    std::error_code error;
    std::filesystem::create_directories((folder / paths.textures[i]).parent_path(), error);
    if (auto written = fixture::write_png(folder / paths.textures[i], files.textures[i]); !written)
      return written;
  }
  return {};
}

}  // namespace nuvel::cubism::characters
