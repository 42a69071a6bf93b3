#include "character_builder.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <limits>
#include <numbers>
#include <optional>
#include <set>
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
// Each swatch holds two profiles side by side across it: an edge (opaque, then fading out) in its left half
// and a line (clear at both sides, opaque in the middle) in its right half, each inset from the half's
// borders so that the filter never reads the neighbouring one.
constexpr std::uint32_t kProfilePixels = kCellPixels / 2;
constexpr std::uint32_t kProfileInset = 12;
constexpr std::size_t kPartCapacity = 2048;  // the parts before they are joined into meshes
// An iris picture's disc, in the picture's own half widths: the quad that shows it is this much larger than
// the iris, so that its edge falls off inside the quad.
constexpr float kIrisDisc = 0.74f;
// The swatches across and down an iris picture takes, so that its edges stay sharp where the texture goes up
// at a quarter of its size.
constexpr std::uint32_t kIrisCells = 4;
// The narrowest fall-off of a change across an iris picture, in the iris's half widths (some sixty texels).
constexpr float kIrisSoftest = 0.17f;
// A lock's swatch runs across this many swatches, so that its lit side, the soft turn to its shaded side, its
// border and its soft rim each span enough texels to go up at a quarter of the texture's size while still
// being narrow across the lock; across it (`a` from 0 to 1): the rim from clear to the border's colour, the
// border to the lit colour, the lit side, the turn, the shaded side, then the border and the rim again.
constexpr std::uint32_t kStripCells = 4;
constexpr float kStripRim = 0.05f;
constexpr float kStripBorder = 0.04f;
constexpr float kStripInner = kStripRim + kStripBorder;  // where the border has given way to the fill
constexpr float kStripTurn = 0.05f;                      // the width of the turn from lit to shaded
constexpr float kStripShadeShare = 0.34f;                // of the fill, the shaded side's
constexpr float kSleeveShadeShare = 0.44f;  // a sleeve's lit side reaches a little past its middle
// Where across a lock's swatch the lit side turns to the shaded one.
constexpr float strip_turn(float shade_share) {
  return kStripInner + (1 - 2 * kStripInner) * (1 - shade_share);
}

// A swatch's texture coordinates: across it (`a`) the alpha, opaque up to kEdge and fading to nothing at 1;
// down it (`b`) the colour, from its top colour to its bottom one. Fills sit at kInside, the soft edges that
// keep every outline smooth at any size run from kEdge (opaque) to 1 (clear). A line's vertices take the
// line profile, `a` from -1 (clear) through 0 (opaque) to 1 (clear), the same fall-off to each side as an
// edge's from kEdge to 1, with two vertices across instead of three.
constexpr float kInside = 0.25f;
constexpr float kEdge = 0.5f;
constexpr float kClear = 1.0f;
// The soft rim every shape gets, in model units: about a pixel and a half where the program draws smallest.
constexpr float kRim = 0.006f;
// How much wider than the soft rim half a band may be and still carry its rims from its middle
// (band_geometry): their fall-off a quarter wider at most.
constexpr float kCarriedRim = 1.25f;
// The figure fades out below its hips, down to the canvas's lower edge.
constexpr float kFadeTop = -0.74f;
constexpr float kFadeBottom = -0.99f;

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
  arm_swing,
  eye_squint,
  brow_in,
  mouth_sneer,
  mouth_tense,
  arm_wave,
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
      {"ParamHairBack", -1, 1, 0},     {"ParamClothSwing", -1, 1, 0}, {"ParamArmSwing", -1, 1, 0},
      {"ParamEyeSquint", 0, 1, 0},     {"ParamBrowIn", 0, 1, 0},      {"ParamMouthSneer", 0, 1, 0},
      {"ParamMouthTense", 0, 1, 0},    {"ParamArmWave", 0, 1, 0},
  };
  return kParameters;
}

// What a swatch belongs to, in drawing order; each group's swatches lie on one of the character's textures,
// so that the parts drawn one after another can be joined into one mesh.
enum class Group : std::uint32_t { back, body, face, features, front, effects };

struct Point {
  float x, y;
};
using Polyline = std::vector<Point>;

Point operator+(Point a, Point b) { return {a.x + b.x, a.y + b.y}; }
Point operator-(Point a, Point b) { return {a.x - b.x, a.y - b.y}; }
Point operator*(Point a, float s) { return {a.x * s, a.y * s}; }
Point lerp(Point a, Point b, float t) { return a + (b - a) * t; }

float smoothstep(float e0, float e1, float x) {
  const float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
  return t * t * (3 - 2 * t);
}

bool same(Rgb a, Rgb b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

// One swatch: its colours and its greatest alpha (below 1 for what lies over the others translucently). An
// iris swatch is a picture over kIrisCells × kIrisCells swatches instead: a disc running from `top` to
// `bottom`, shaded toward its top by `shade` and darkening to `ring` at its edge, with the pupil and the two
// lights over it, drawn on one quad in place of a ring of triangles for each of them.
struct Cell {
  Rgb top, bottom;
  std::uint8_t alpha = 255;
  bool iris = false;
  Rgb ring{}, shade{}, pupil{};
  // The iris's height over its width, so that the lights come out round, and the soft rim every shape has,
  // in the iris's half widths.
  float aspect = 1, rim = 0;
  // A lock's swatch instead (kStripCells wide): lit from `top` to `bottom` down it, shaded from `shade` to
  // `shade_bottom`, its border and rim `ring`.
  bool strip = false;
  Rgb shade_bottom{};
  float shade_share = 0;  // of the fill between the borders, the shaded side's
  // Where given, the soft rim lies inside the swatch at both sides, its share of the swatch across changing
  // down it from row to row of the lock (`down`, share; rim_share), so that a rim of one width in model
  // units comes with the lock's own triangles (carried_strip_a).
  std::vector<std::pair<float, float>> rims{};
  bool covered = false;  // part of a picture's or a lock's block of swatches
  std::uint32_t cells_across() const { return iris ? kIrisCells : strip ? kStripCells : 1; }
  std::uint32_t cells_down() const { return iris ? kIrisCells : 1; }
  bool operator==(const Cell& o) const {
    return same(top, o.top) && same(bottom, o.bottom) && alpha == o.alpha && iris == o.iris &&
           same(ring, o.ring) && same(shade, o.shade) && same(pupil, o.pupil) && aspect == o.aspect &&
           rim == o.rim && strip == o.strip && same(shade_bottom, o.shade_bottom) &&
           shade_share == o.shade_share && covered == o.covered && rims == o.rims;
  }
};

struct Swatch {
  std::uint32_t texture, cell;
  bool opaque;
};

// The shares of a lock's swatch across that carried rims take, at most and at least, and how fast the share
// may change down the swatch (from its top to its bottom): a rim narrower in the swatch, or one whose edge
// runs more steeply down it, is not kept by the quarter-size texture. A row too narrow for the most keeps
// triangles of its own for its rims; one too wide for the least gets a rim of that share of its width,
// wider than kRim, as every lock's rim was before it had a width of its own.
constexpr float kMostCarriedRim = 0.2f;
constexpr float kLeastCarriedRim = kStripRim;
constexpr float kCarriedRimSlope = 0.05f;
// A lock's swatch coordinate across (`a` as the swatch without rims of its own has it: its rim from 0 to
// kStripRim) where the swatch carries rims of `rim` of the swatch's width. The border keeps its width across
// the swatch, so that it stays as soft as the quarter-size texture keeps; the fill between the borders gives
// way to the rims.
float carried_strip_a(float a, float rim) {
  if (a > 0.5f) return 1 - carried_strip_a(1 - a, rim);
  if (a < kStripRim) return a / kStripRim * rim;
  if (a < kStripInner) return rim + (a - kStripRim);
  const float inner = rim + kStripBorder;
  return inner + (1 - 2 * inner) * (a - kStripInner) / (1 - 2 * kStripInner);
}
// The other way: where across a swatch without rims of its own `a` of one that carries them lies.
float uncarried_strip_a(float a, float rim) {
  if (a > 0.5f) return 1 - uncarried_strip_a(1 - a, rim);
  if (a < rim) return a / rim * kStripRim;
  if (a < rim + kStripBorder) return kStripRim + (a - rim);
  const float inner = rim + kStripBorder;
  return kStripInner + (1 - 2 * kStripInner) * (a - inner) / (1 - 2 * inner);
}

// The share of a lock's swatch across that its carried rims take at `down`, between the rows' shares
// (`rims`).
float rows_rim_share(const std::vector<std::pair<float, float>>& rims, float down) {
  if (rims.empty()) return 0;
  if (down <= rims.front().first) return rims.front().second;
  for (std::size_t i = 1; i < rims.size(); ++i) {
    const auto [d0, s0] = rims[i - 1];
    const auto [d1, s1] = rims[i];
    if (down <= d1) return d1 > d0 ? s0 + (s1 - s0) * (down - d0) / (d1 - d0) : s1;
  }
  return rims.back().second;
}

// The same averaged over a little of the swatch's height (kCarriedRimReach above and below), so that it turns
// smoothly enough from row to row for the quarter-size texture.
constexpr float kCarriedRimReach = 0.12f;
float rim_share(const std::vector<std::pair<float, float>>& rims, float down) {
  float sum = 0;
  constexpr int kSamples = 9;
  for (int k = 0; k < kSamples; ++k)
    sum += rows_rim_share(rims, down + kCarriedRimReach * (2 * static_cast<float>(k) / (kSamples - 1) - 1));
  return sum / kSamples;
}

// A shape as vertices with their swatch coordinates (a across, b down) and triangles.
// About a pixel where the launcher draws the character largest (see kept_points).
constexpr float kTolerance = 0.0016f;

struct Geometry {
  std::vector<float> positions;
  std::vector<float> a, b;
  std::vector<std::uint8_t> swatch;  // which of the shape's swatches each vertex samples
  std::vector<std::uint16_t> indices;
  bool line_profile = false;  // `a` runs across the line profile (-1 to 1) rather than the edge profile
  bool strip = false;         // `a` and `b` run across and down a lock's swatch (0 to 1)
  bool picture = false;       // `a` and `b` run across and down the whole swatch (0 to 1), a picture's
  std::uint16_t vertex(Point p, float across, float down, std::uint8_t which = 0) {
    positions.push_back(p.x);
    positions.push_back(p.y);
    a.push_back(across);
    b.push_back(down);
    swatch.push_back(which);
    return static_cast<std::uint16_t>(a.size() - 1);
  }
  void triangle(std::uint16_t i, std::uint16_t j, std::uint16_t k) {
    indices.insert(indices.end(), {i, j, k});
  }
  void quad(std::uint16_t i, std::uint16_t j, std::uint16_t k, std::uint16_t l) {
    triangle(i, j, k);
    triangle(j, l, k);
  }
  // Straight rows across a strip, each from `from` (at `a` = `a_from`) to `to` (at `a_to`), `down` along
  // it. Between two rows of only their ends the lit side's turn to the shaded one (`a` = `turn`) runs
  // through each of the two triangles parallel to another side and bends at their shared diagonal by up
  // to a quarter of the change from one row to the next; with `where_bent`, where that passes kTolerance
  // both rows get a point on the turn, so that it runs straight from row to row.
  // A row's free side may carry its soft rim outside `from` or `to`, `rim_from` or `rim_to` wide in model
  // units, from the swatch's clear side to where its rim gives way to the border (`a_from` or `a_to` then):
  // as a share of the swatch across, the rim would shrink with the strip's width and come to nothing as
  // a lock narrows to its tip, leaving a hard edge there.
  struct StripRow {
    Point from, to;
    float a_from, a_to, down;
    bool turn_point = false;  // a point on the turn whatever the rows beside it
    float rim_from = 0, rim_to = 0;
    Point across{};  // the rims' direction, from `from` toward `to`, where the two may meet
  };
  // With `carried`, each row's rims come with its own two end points, which lie at their outer edges, and
  // the swatch carries them (Cell::rims): `carried` gets each row's share of the swatch across that its rims
  // take, a free side's border at the row's own end. A soft rim as triangles of its own along a lock's
  // edge is another row of partly covered blocks along it for the software rasteriser.
  std::vector<std::vector<std::uint16_t>> strip_rows(
      const std::vector<StripRow>& rows, float turn, bool where_bent = true,
      std::vector<std::pair<float, float>>* carried = nullptr) {
    const std::size_t n = rows.size();
    auto share = [&](const StripRow& r) { return (turn - r.a_from) / (r.a_to - r.a_from); };
    std::vector<bool> split(n, false);
    for (std::size_t i = 0; i < n; ++i) split[i] = rows[i].turn_point;
    for (std::size_t i = 0; where_bent && i + 1 < n; ++i) {
      const float c = share(rows[i]);
      if (c <= 0 || c >= 1) continue;
      const Point change = (rows[i].to - rows[i].from) - (rows[i + 1].to - rows[i + 1].from);
      if (c * (1 - c) * std::hypot(change.x, change.y) > kTolerance) split[i] = split[i + 1] = true;
    }
    // With `carried`: a side with a rim shows its border at its end, and the swatch spans what the row's two
    // ends take of it, as wide as the row would be with rims at both sides (a row without rims takes the
    // share it would have with them, so that the swatch's rim narrows smoothly where a shared side comes
    // free). The swatch's shares keep within what leaves its border and turn wide enough, and the rim's
    // edge steep enough, for the quarter-size texture.
    auto carried_ends = [](const StripRow& r) {
      return std::pair{r.rim_from > 0 ? kStripRim : r.a_from, r.rim_to > 0 ? 1 - kStripRim : r.a_to};
    };
    std::vector<float> wanted, shares;
    for (std::size_t i = 0; carried && i < n; ++i) {
      const StripRow& r = rows[i];
      const auto [a_from, a_to] = carried_ends(r);
      const float rim = r.rim_from > 0 || r.rim_to > 0 ? std::max(r.rim_from, r.rim_to) : kRim;
      const float whole =
          std::hypot(r.to.x - r.from.x, r.to.y - r.from.y) * (1 - 2 * kStripRim) / (a_to - a_from) + 2 * rim;
      wanted.push_back(rim / whole);
      shares.push_back(std::clamp(rim / whole, kLeastCarriedRim, kMostCarriedRim));
    }
    std::vector<std::pair<float, float>> kinked;
    for (std::size_t i = 0; i < shares.size(); ++i) {
      for (std::size_t j = 0; j < shares.size(); ++j)
        shares[i] =
            std::min(shares[i], shares[j] + kCarriedRimSlope * std::fabs(rows[i].down - rows[j].down));
      kinked.push_back({rows[i].down, shares[i]});
    }
    for (std::size_t i = 0; i < shares.size(); ++i) shares[i] = rim_share(kinked, rows[i].down);
    std::vector<std::vector<std::uint16_t>> out;
    for (std::size_t i = 0; i < n; ++i) {
      const StripRow& r = rows[i];
      const float c = share(r);
      const Point d = r.to - r.from;
      const float length = std::hypot(d.x, d.y);
      const Point unit = length > 0 ? d * (1 / length) : r.across;
      std::vector<std::uint16_t> row;
      if (carried) {
        const auto [a_from, a_to] = carried_ends(r);
        // A row whose rims the swatch cannot carry at the share it needs keeps triangles of its own for
        // them, from their outer edge to where the swatch's rim ends at the row's edge.
        const float share = shares[i];
        const bool own = wanted[i] > share + 1e-4f;
        carried->push_back(kinked[i]);
        if (r.rim_from > 0) row.push_back(vertex(r.from - unit * r.rim_from, 0, r.down));
        if (r.rim_from == 0 || own) row.push_back(vertex(r.from, carried_strip_a(a_from, share), r.down));
        if (split[i] && c > 0 && c < 1)
          row.push_back(vertex(lerp(r.from, r.to, c), carried_strip_a(turn, share), r.down));
        if (r.rim_to == 0 || own) row.push_back(vertex(r.to, carried_strip_a(a_to, share), r.down));
        if (r.rim_to > 0) row.push_back(vertex(r.to + unit * r.rim_to, 1, r.down));
        out.push_back(std::move(row));
        continue;
      }
      if (r.rim_from > 0) row.push_back(vertex(r.from - unit * r.rim_from, 0, r.down));
      row.push_back(vertex(r.from, r.a_from, r.down));
      if (split[i] && c > 0 && c < 1) row.push_back(vertex(lerp(r.from, r.to, c), turn, r.down));
      row.push_back(vertex(r.to, r.a_to, r.down));
      if (r.rim_to > 0) row.push_back(vertex(r.to + unit * r.rim_to, 1, r.down));
      out.push_back(std::move(row));
    }
    return out;
  }
  // The end of a strip whose last row comes to a point between its two rims: the rims run on round it to
  // `beyond`, so that the point fades out as its sides do instead of ending in a cut.
  void cap(const std::vector<std::uint16_t>& last, Point beyond) {
    const std::size_t n = last.size();
    const float down = b[last.front()];
    triangle(last[0], last[1], vertex(beyond, 0, down));
    triangle(last[n - 2], last[n - 1], vertex(beyond, 1, down));
  }
  // Two rows across a strip, each in the order of its `a`, joined by triangles that take the next point
  // of whichever row is behind across, so that each triangle spans as little of the swatch as it can and
  // rows of points at the same places across join by a quad each.
  void join(const std::vector<std::uint16_t>& above, const std::vector<std::uint16_t>& below) {
    std::size_t i = 0, j = 0;
    while (i + 1 < above.size() || j + 1 < below.size()) {
      if (j + 1 == below.size() || (i + 1 < above.size() && a[above[i + 1]] <= a[below[j + 1]])) {
        triangle(above[i], above[i + 1], below[j]);
        ++i;
      } else {
        triangle(above[i], below[j + 1], below[j]);
        ++j;
      }
    }
  }
};

// The normals of a line, one per point, each as long as an offset along it must be to keep a width off both
// segments at the point, at most twice the width where they turn sharply (a cosine of kLeastMiterCosine).
constexpr float kLeastMiterCosine = 0.5f;
std::vector<Point> normals_of(const Polyline& outline, bool closed) {
  const std::size_t n = outline.size();
  std::vector<Point> out(n);
  float area = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& p = outline[i];
    const auto& q = outline[(i + 1) % n];
    area += p.x * q.y - q.x * p.y;
  }
  // A closed outline's normals point out of it; an open line's keep to one side of its direction, so that a
  // band morphed between two of its curves keeps its sides apart however they bend.
  const float turn = !closed || area >= 0 ? 1.0f : -1.0f;
  auto unit = [](Point d) {
    const float length = std::hypot(d.x, d.y);
    return length > 0 ? d * (1 / length) : Point{0, 0};
  };
  for (std::size_t i = 0; i < n; ++i) {
    const Point prev = closed ? outline[(i + n - 1) % n] : outline[i > 0 ? i - 1 : i];
    const Point next = closed ? outline[(i + 1) % n] : outline[i + 1 < n ? i + 1 : i];
    // The bisector of the two segments' directions, each of unit length, lengthened so that an offset along
    // it lies as far from both segments as from a straight line: where one segment is much longer than the
    // other (as kept_points leaves them at a corner) their sum would follow the long one, and a line or rim
    // offset along it would come to nothing along the short one.
    const Point in = unit(outline[i] - prev), on = unit(next - outline[i]);
    const Point first = in.x != 0 || in.y != 0 ? in : on;
    const Point side = Point{first.y, -first.x} * turn;
    const Point t = unit(in + on);
    if (t.x == 0 && t.y == 0) {
      out[i] = side;
      continue;
    }
    const Point normal = Point{t.y, -t.x} * turn;
    out[i] = normal * (1 / std::max(normal.x * side.x + normal.y * side.y, kLeastMiterCosine));
  }
  return out;
}

std::vector<std::array<std::size_t, 3>> shortest_triangles(const Polyline& outline);

// A soft band of a fill's colour outside its closed outline, whose vertices start at `edge`.
void add_rim(Geometry& g, const Polyline& outline, std::uint16_t edge,
             const std::function<float(Point)>& down) {
  const auto n = static_cast<std::uint16_t>(outline.size());
  const auto normals = normals_of(outline, true);
  const auto first = static_cast<std::uint16_t>(g.a.size());
  for (std::size_t i = 0; i < n; ++i) g.vertex(outline[i] + normals[i] * kRim, kClear, down(outline[i]));
  for (std::uint16_t i = 0; i < n; ++i) {
    const auto j = static_cast<std::uint16_t>((i + 1) % n);
    g.quad(static_cast<std::uint16_t>(edge + i), static_cast<std::uint16_t>(edge + j),
           static_cast<std::uint16_t>(first + i), static_cast<std::uint16_t>(first + j));
  }
}

// A closed outline filled, with rings between its edge and `centre` so that the fade below the hips has
// vertices to follow; with `rim` a soft band of the same colour outside it, so that its edge is smooth.
// With `fan` (a shape that morphs into others, whose triangles must stay the same), as a fan from `centre`.
Geometry fill_geometry(const Polyline& outline, Point centre, bool rim, bool fan = false) {
  Geometry g;
  float top = -1e9f, bottom = 1e9f;
  for (const auto& p : outline) top = std::max(top, p.y), bottom = std::min(bottom, p.y);
  const float height = std::max(top - bottom, 1e-6f);
  auto down = [&](Point p) { return std::clamp((top - p.y) / height, 0.0f, 1.0f); };
  const bool deep = bottom < kFadeTop;
  const std::vector<float> rings =
      deep ? std::vector<float>{0.35f, 0.6f, 0.8f, 1.0f} : std::vector<float>{1.0f};
  const auto n = static_cast<std::uint16_t>(outline.size());
  // Above the fade, where no rings are needed, the triangles whose inner edges are shortest rather than a
  // fan, whose every edge runs in to the centre: the blocks along an inner edge are shaded once for each
  // triangle on it. Only where the fan covers the outline once (each of its triangles turning the same way):
  // elsewhere it is the fan that gives the shape.
  bool star = true;
  for (std::size_t i = 0; i < n && star; ++i) {
    const Point p = outline[i] - centre, q = outline[(i + 1) % n] - centre;
    const Point r = outline[(i + 2) % n] - centre;
    star = (p.x * q.y - p.y * q.x) * (q.x * r.y - q.y * r.x) > 0;
  }
  if (!deep && !fan && star) {
    if (const auto triangles = shortest_triangles(outline); !triangles.empty()) {
      for (const auto& p : outline) g.vertex(p, rim ? kEdge : kInside, down(p));
      for (const auto& [i, j, k] : triangles)
        g.triangle(static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(j),
                   static_cast<std::uint16_t>(k));
      if (rim) add_rim(g, outline, 0, down);
      return g;
    }
  }
  const std::uint16_t c = g.vertex(centre, kInside, down(centre));
  for (const float r : rings) {
    for (const auto& p : outline) {
      const Point q = lerp(centre, p, r);
      g.vertex(q, r == 1.0f && rim ? kEdge : kInside, down(q));
    }
  }
  for (std::uint16_t i = 0; i < n; ++i) {
    const auto j = static_cast<std::uint16_t>((i + 1) % n);
    g.triangle(c, static_cast<std::uint16_t>(1 + i), static_cast<std::uint16_t>(1 + j));
    for (std::size_t r = 1; r < rings.size(); ++r) {
      const auto inner = static_cast<std::uint16_t>(1 + (r - 1) * n),
                 outer = static_cast<std::uint16_t>(1 + r * n);
      g.quad(static_cast<std::uint16_t>(inner + i), static_cast<std::uint16_t>(inner + j),
             static_cast<std::uint16_t>(outer + i), static_cast<std::uint16_t>(outer + j));
    }
  }
  if (rim) add_rim(g, outline, static_cast<std::uint16_t>(1 + (rings.size() - 1) * n), down);
  return g;
}

// The heights, top and bottom, that a shape's colour runs down between.
struct Span {
  float high, low;
};
Span span_of(const Polyline& outline) {
  Span s{-1e9f, 1e9f};
  for (const auto& p : outline) s.high = std::max(s.high, p.y), s.low = std::min(s.low, p.y);
  return s;
}

// Whether the segment from `p` to `q` crosses the segment from `r` to `t` between their ends.
bool crosses(Point p, Point q, Point r, Point t) {
  auto side = [](Point a, Point b, Point c) { return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x); };
  const float d1 = side(p, q, r), d2 = side(p, q, t), d3 = side(r, t, p), d4 = side(r, t, q);
  return ((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0));
}

bool inside_outline(const Polyline& outline, Point p) {
  bool in = false;
  for (std::size_t i = 0, j = outline.size() - 1; i < outline.size(); j = i++) {
    const Point a = outline[i], c = outline[j];
    if ((a.y > p.y) != (c.y > p.y) && p.x < (c.x - a.x) * (p.y - a.y) / (c.y - a.y) + a.x) in = !in;
  }
  return in;
}

// The triangles of a closed outline whose inner edges are as short as they can be: the software rasteriser
// shades a 4 × 4 block once for every triangle that touches it, so that the blocks along an edge inside a
// shape are shaded twice. Empty when the outline cannot be cut so (it crosses itself).
std::vector<std::array<std::size_t, 3>> shortest_triangles(const Polyline& outline) {
  const std::size_t n = outline.size();
  constexpr float kNone = std::numeric_limits<float>::infinity();
  // The length of the cut from i to j (i < j), nothing for the outline's own edges, none where the cut
  // leaves the shape.
  std::vector<float> cut(n * n, kNone);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      if (j == i + 1 || (i == 0 && j == n - 1)) {
        cut[i * n + j] = 0;
        continue;
      }
      const Point p = outline[i], q = outline[j];
      bool clear = inside_outline(outline, lerp(p, q, 0.5f));
      for (std::size_t k = 0; clear && k < n; ++k) {
        const std::size_t l = (k + 1) % n;
        if (k == i || k == j || l == i || l == j) continue;
        clear = !crosses(p, q, outline[k], outline[l]);
      }
      if (clear) cut[i * n + j] = std::hypot(q.x - p.x, q.y - p.y);
    }
  }
  // Over the runs of the outline from i to j: the least length of cuts that triangulates it, and the apex
  // of the triangle on its closing edge.
  std::vector<float> best(n * n, kNone);
  std::vector<std::size_t> apex(n * n, 0);
  for (std::size_t i = 0; i + 1 < n; ++i) best[i * n + i + 1] = 0;
  for (std::size_t length = 2; length < n; ++length) {
    for (std::size_t i = 0; i + length < n; ++i) {
      const std::size_t j = i + length;
      if (cut[i * n + j] == kNone) continue;
      for (std::size_t k = i + 1; k < j; ++k) {
        const float cost = best[i * n + k] + best[k * n + j] + cut[i * n + k] + cut[k * n + j];
        if (cost < best[i * n + j]) {
          best[i * n + j] = cost;
          apex[i * n + j] = k;
        }
      }
    }
  }
  std::vector<std::array<std::size_t, 3>> out;
  if (n < 3 || best[n - 1] == kNone) return out;
  std::vector<std::pair<std::size_t, std::size_t>> runs = {{0, n - 1}};
  while (!runs.empty()) {
    const auto [i, j] = runs.back();
    runs.pop_back();
    if (j <= i + 1) continue;
    const std::size_t k = apex[i * n + j];
    out.push_back({i, k, j});
    runs.emplace_back(i, k);
    runs.emplace_back(k, j);
  }
  return out;
}

// A closed outline filled by triangles whose inner edges are as short as they can be (shortest_triangles),
// or where it cannot be cut so, by a strip across it, zigzagging from its vertex `top` down both sides at
// once. For outlines whose two sides face each other (the face, the torso, the hair's mass). `span`, where
// given, is the larger shape's that the outline is a piece of.
Geometry across_geometry(const Polyline& outline, std::size_t top, std::optional<Span> span = {}) {
  Geometry g;
  const auto [high, low] = span.value_or(span_of(outline));
  const float height = std::max(high - low, 1e-6f);
  for (const auto& p : outline) g.vertex(p, kInside, std::clamp((high - p.y) / height, 0.0f, 1.0f));
  const std::size_t n = outline.size();
  auto index = [](std::size_t i) { return static_cast<std::uint16_t>(i); };
  if (const auto triangles = shortest_triangles(outline); !triangles.empty()) {
    for (const auto& [i, j, k] : triangles) g.triangle(index(i), index(j), index(k));
    return g;
  }
  std::size_t a = (top + 1) % n, b = (top + n - 1) % n;
  g.triangle(index(top), index(a), index(b));
  for (std::size_t remaining = n - 3; remaining > 0;) {
    const std::size_t next_a = (a + 1) % n;
    g.triangle(index(a), index(next_a), index(b));
    a = next_a;
    if (--remaining == 0) break;
    const std::size_t next_b = (b + n - 1) % n;
    g.triangle(index(b), index(a), index(next_b));
    b = next_b;
    --remaining;
  }
  return g;
}

// A closed outline filled only where `hidden` does not hold, for a shape that lies behind an opaque one: a
// band from the outline in toward `centre`, to where the way on to the centre is all hidden, so that the
// software rasteriser does not shade what is drawn over at once. `centre` sees the whole outline, and the
// hidden points round it form a convex region, so that what the band leaves out is hidden too.
constexpr float kRingDepth = 0.01f;
Geometry ring_geometry(const Polyline& outline, Point centre, const std::function<bool(Point)>& hidden,
                       Span span) {
  Geometry g;
  const float height = std::max(span.high - span.low, 1e-6f);
  auto down = [&](Point p) { return std::clamp((span.high - p.y) / height, 0.0f, 1.0f); };
  constexpr float kStep = 0.004f;
  const std::size_t n = outline.size();
  std::vector<float> reach(n), step(n);
  std::vector<bool> covered(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Point p = outline[i];
    const float length = std::hypot(p.x - centre.x, p.y - centre.y);
    step[i] = length > 0 ? kStep / length : 1.0f;
    while (reach[i] + step[i] <= 1 && hidden(lerp(centre, p, reach[i] + step[i]))) reach[i] += step[i];
    covered[i] = reach[i] + step[i] > 1 && hidden(p);
  }
  // Between two rays the band's inner edge runs straight: where the hidden region curves in (a pointed
  // chin), both ends come in until the whole of it is hidden.
  auto inner = [&](std::size_t i) { return lerp(centre, outline[i], reach[i]); };
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t j = (i + 1) % n;
    auto chord_hidden = [&] {
      for (const float t : {0.25f, 0.5f, 0.75f})
        if (!hidden(lerp(inner(i), inner(j), t))) return false;
      return true;
    };
    while ((reach[i] > 0 || reach[j] > 0) && !chord_hidden()) {
      reach[i] = std::max(0.0f, reach[i] - step[i]);
      reach[j] = std::max(0.0f, reach[j] - step[j]);
      covered[i] = covered[j] = false;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    g.vertex(inner(i), kInside, down(inner(i)));
    g.vertex(outline[i], kInside, down(outline[i]));
  }
  // Along each run of drawn segments the inner edge keeps only the points that hold it on the centre's
  // side of the band's inner edge through all of them, and no deeper in than kRingDepth: it lies where the
  // way in is hidden, so that it needs none of the outline's points, and each point it keeps runs an edge
  // across the band; a deeper edge would shade more that is hidden than the edges save.
  auto on_centre_side = [&](std::size_t from, std::size_t to, std::size_t k) {
    // Where the chord from `from`'s inner point to `to`'s crosses `k`'s ray, as a share of the ray.
    const Point a = inner(from), d = inner(to) - a, ray = outline[k] - centre;
    const float det = ray.x * -d.y - ray.y * -d.x;
    if (std::fabs(det) < 1e-9f) return false;
    const Point ac = a - centre;
    const float r = (ac.x * -d.y - ac.y * -d.x) / det;
    const float t = (ray.x * ac.y - ray.y * ac.x) / det;
    const float depth = (reach[k] - r) * std::hypot(ray.x, ray.y);
    return t >= 0 && t <= 1 && r >= 0 && depth >= 0 && depth <= kRingDepth;
  };
  auto drawn = [&](std::size_t i) { return !(covered[i] && covered[(i + 1) % n]); };
  std::size_t start = 0;
  while (start < n && drawn((start + n - 1) % n)) ++start;
  if (start == n) start = 0;  // drawn all round: one run from the first point back to it
  for (std::size_t k = 0; k < n;) {
    const std::size_t s = (start + k) % n;
    if (!drawn(s)) {
      ++k;
      continue;
    }
    std::size_t length = 1;
    while (k + length < n && drawn((s + length) % n)) ++length;
    k += length;
    // The run's points s .. s + length (as offsets from s), the inner ones kept.
    std::vector<std::size_t> kept{0};
    while (kept.back() < length) {
      std::size_t far = kept.back() + 1;
      for (std::size_t to = far + 1; to <= length; ++to) {
        bool holds = true;
        for (std::size_t m = kept.back() + 1; m < to && holds; ++m)
          holds = on_centre_side((s + kept.back()) % n, (s + to) % n, (s + m) % n);
        if (!holds) break;
        far = to;
      }
      kept.push_back(far);
    }
    auto inner_vertex = [&](std::size_t o) { return static_cast<std::uint16_t>(2 * ((s + o) % n)); };
    auto outer_vertex = [&](std::size_t o) { return static_cast<std::uint16_t>(2 * ((s + o) % n) + 1); };
    for (std::size_t o = 0, j = 0; o < length || j + 1 < kept.size();) {
      if (j + 1 == kept.size() || (o < length && o + 1 <= kept[j + 1])) {
        g.triangle(inner_vertex(kept[j]), outer_vertex(o), outer_vertex(o + 1));
        ++o;
      } else {
        g.triangle(inner_vertex(kept[j]), outer_vertex(o), inner_vertex(kept[j + 1]));
        ++j;
      }
    }
  }
  return g;
}

// A closed outline cut by the level `y` into the piece above it and the piece below it, each closed by the
// cut, which the piece above also gets `points` more points along; none unless the outline starts above `y`
// and crosses it twice.
std::optional<std::pair<Polyline, Polyline>> cut_at(const Polyline& outline, float y, int points) {
  Polyline above, below;
  const std::size_t n = outline.size();
  std::vector<Point> crossings;
  for (std::size_t i = 0; i < n; ++i) {
    const Point p = outline[i], q = outline[(i + 1) % n];
    (p.y >= y ? above : below).push_back(p);
    if ((p.y >= y) != (q.y >= y)) {
      const Point x = lerp(p, q, (y - p.y) / (q.y - p.y));
      above.push_back(x);
      below.push_back(x);
      crossings.push_back(x);
    }
  }
  if (crossings.size() != 2 || outline.front().y < y) return std::nullopt;
  // The cut runs from the first crossing to the second in the piece above, the second coming next in it.
  const auto first = std::find_if(above.begin(), above.end(),
                                  [&](Point p) { return p.x == crossings[0].x && p.y == crossings[0].y; });
  Polyline cut;
  for (int k = 1; k <= points; ++k)
    cut.push_back(lerp(crossings[0], crossings[1], static_cast<float>(k) / static_cast<float>(points + 1)));
  above.insert(std::next(first), cut.begin(), cut.end());
  // The piece below starts from the first crossing, so that a strip from it runs down both sides at once.
  return std::pair{above, below};
}

// A band along `line` of width `width(t)` (t from 0 at its start to 1 at its end), with soft rims on
// both sides; its colour runs along it.
// `along`, where given, holds each point's t.
float t_of(const std::vector<float>& along, std::size_t i, std::size_t n) {
  if (!along.empty()) return along[i];
  return n > 1 ? static_cast<float>(i) / static_cast<float>(n - 1) : 0;
}

Geometry band_geometry(const Polyline& line, const std::function<float(float)>& width, bool rim = true,
                       const std::vector<float>& along = {}) {
  Geometry g;
  const auto normals = normals_of(line, false);
  const std::size_t n = line.size();
  // A band hardly wider than its rims carries them across from its middle: the edge profile's opaque part
  // reaches from the middle out to the band's edge and its fall-off over the rim beyond, the same as a rim
  // of its own gives, with one quad across each side rather than three across. Where the band is wider than
  // its two rims the fall-off runs from its edge over as much again as half its width.
  float widest = 0;
  for (std::size_t i = 0; i < n; ++i) widest = std::max(widest, width(t_of(along, i, n)) / 2);
  if (rim && widest <= kCarriedRim * kRim) {
    for (std::size_t i = 0; i < n; ++i) {
      const float t = t_of(along, i, n);
      const float half = width(t) / 2;
      const float reach = std::max(half + kRim, 2 * half);
      g.vertex(line[i] + normals[i] * reach, kClear, t);
      g.vertex(line[i], std::max(0.0f, kEdge * (1 - half / kRim)), t);
      g.vertex(line[i] - normals[i] * reach, kClear, t);
    }
    for (std::size_t i = 0; i + 1 < n; ++i) {
      const auto k = static_cast<std::uint16_t>(3 * i);
      for (std::uint16_t s = 0; s < 2; ++s)
        g.quad(static_cast<std::uint16_t>(k + s), static_cast<std::uint16_t>(k + s + 1),
               static_cast<std::uint16_t>(k + s + 3), static_cast<std::uint16_t>(k + s + 4));
    }
    return g;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const float t = t_of(along, i, n);
    const float half = width(t) / 2;
    const Point& p = line[i];
    const Point& nn = normals[i];
    g.vertex(p + nn * (half + kRim), rim ? kClear : kInside, t);
    g.vertex(p + nn * half, rim ? kEdge : kInside, t);
    g.vertex(p - nn * half, rim ? kEdge : kInside, t);
    g.vertex(p - nn * (half + kRim), rim ? kClear : kInside, t);
  }
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const auto k = static_cast<std::uint16_t>(4 * i);
    for (std::uint16_t s = 0; s < 3; ++s) {
      if (!rim && s != 1) continue;
      g.quad(static_cast<std::uint16_t>(k + s), static_cast<std::uint16_t>(k + s + 1),
             static_cast<std::uint16_t>(k + s + 4), static_cast<std::uint16_t>(k + s + 5));
    }
  }
  return g;
}

// A soft line: opaque along `line`, clear `width(t)` / 2 to either side. Two vertices across on the line
// profile, except where the line reaches the fade below the hips, which needs its middle as a vertex of
// its own to fade it.
// `along`, where given, holds each point's t (and for a closed line the closing point's, 1, last).
Geometry line_geometry(const Polyline& line, const std::function<float(float)>& width, bool closed = false,
                       const std::vector<float>& along = {}) {
  Geometry g;
  Polyline points = line;
  if (closed) points.push_back(line.front());
  auto normals = closed ? normals_of(line, true) : normals_of(points, false);
  if (closed) normals.push_back(normals.front());
  const std::size_t n = points.size();
  auto half = [&](std::size_t i) { return std::max(width(t_of(along, i, n)), 0.0f) / 2; };
  bool fades = false;
  for (std::size_t i = 0; i < n; ++i) fades = fades || points[i].y - half(i) < kFadeTop;
  const std::uint16_t across = fades ? 3 : 2;
  g.line_profile = !fades;
  for (std::size_t i = 0; i < n; ++i) {
    const float t = t_of(along, i, n);
    const float h = half(i);
    if (fades) {
      g.vertex(points[i] + normals[i] * h, kClear, t);
      g.vertex(points[i], kEdge, t);
      g.vertex(points[i] - normals[i] * h, kClear, t);
    } else {
      g.vertex(points[i] + normals[i] * h, -1, t);
      g.vertex(points[i] - normals[i] * h, 1, t);
    }
  }
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const auto k = static_cast<std::uint16_t>(across * i);
    for (std::uint16_t c = 0; c + 1 < across; ++c)
      g.quad(static_cast<std::uint16_t>(k + c), static_cast<std::uint16_t>(k + c + 1),
             static_cast<std::uint16_t>(k + c + across), static_cast<std::uint16_t>(k + c + across + 1));
  }
  return g;
}

std::function<float(float)> taper(float from, float to) {
  return [=](float t) { return from + (to - from) * t; };
}

// The points of a line that keep it within kTolerance of where all of them put it (and, with `width`, its
// half width within kTolerance too), by recursive subdivision: the point furthest from the chord between
// two kept ones is kept while it lies further than that. kTolerance is about a pixel where the launcher
// draws the character largest (its home page, some 570 pixels to the model unit), so that every shape has
// the points its curve needs there and no more: the software rasteriser shades each 4 × 4 block once for
// every triangle that touches it. A closed line starts from `first`.

std::vector<std::size_t> kept_points(const Polyline& line, bool closed,
                                     const std::function<float(float)>& width = {}, std::size_t first = 0) {
  const std::size_t n = line.size();
  if (n < (closed ? 5u : 3u)) {
    std::vector<std::size_t> all(n);
    for (std::size_t i = 0; i < n; ++i) all[i] = (first + i) % n;
    return all;
  }
  // The points in order from `first`, a closed line's `first` again at the end.
  const std::size_t count = closed ? n + 1 : n;
  auto at = [&](std::size_t k) { return line[(first + k) % n]; };
  auto half = [&](std::size_t k) {
    if (!width) return 0.0f;
    const std::size_t i = (first + k) % n;
    const float t = closed ? static_cast<float>(k) / static_cast<float>(n)
                           : static_cast<float>(i) / static_cast<float>(n - 1);
    return width(t) / 2;
  };
  std::vector<bool> keep(count, false);
  keep.front() = keep.back() = true;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  if (closed) {
    // From `first` to the point furthest from it and back, so that no chord is a point.
    std::size_t far = 1;
    float best = -1;
    for (std::size_t k = 1; k < n; ++k) {
      const Point d = at(k) - at(0);
      if (const float dist = d.x * d.x + d.y * d.y; dist > best) best = dist, far = k;
    }
    keep[far] = true;
    spans = {{0, far}, {far, count - 1}};
  } else {
    spans = {{0, count - 1}};
  }
  while (!spans.empty()) {
    const auto [from, to] = spans.back();
    spans.pop_back();
    if (to - from < 2) continue;
    const Point a = at(from), b = at(to);
    const Point ab = b - a;
    const float length2 = ab.x * ab.x + ab.y * ab.y;
    std::size_t worst = from;
    float worst_off = 0;
    for (std::size_t k = from + 1; k < to; ++k) {
      const Point ap = at(k) - a;
      const float s = length2 > 0 ? std::clamp((ap.x * ab.x + ap.y * ab.y) / length2, 0.0f, 1.0f) : 0.0f;
      const Point off = ap - ab * s;
      const float share = static_cast<float>(k - from) / static_cast<float>(to - from);
      const float widening = std::fabs(half(k) - (half(from) + (half(to) - half(from)) * share));
      const float distance = std::max(std::hypot(off.x, off.y), widening);
      if (distance > worst_off) worst_off = distance, worst = k;
    }
    if (worst_off <= kTolerance) continue;
    keep[worst] = true;
    spans.push_back({from, worst});
    spans.push_back({worst, to});
  }
  std::vector<std::size_t> out;
  for (std::size_t k = 0; k < n; ++k)
    if (keep[k]) out.push_back((first + k) % n);
  return out;
}

Polyline pick(const Polyline& line, const std::vector<std::size_t>& kept) {
  Polyline out;
  out.reserve(kept.size());
  for (const auto i : kept) out.push_back(line[i]);
  return out;
}

// The t of each kept point of a line of `n` points, as the whole line would have given it (a closed line's
// closing point last).
std::vector<float> along_of(const std::vector<std::size_t>& kept, std::size_t n, bool closed) {
  std::vector<float> out;
  const float last = static_cast<float>(closed ? n : n - 1);
  for (const auto i : kept) out.push_back(n > 1 ? static_cast<float>(i) / last : 0);
  if (closed) out.push_back(1);
  return out;
}

// A part of the figure: the meshes one shape was made of, which the rig moves together.
using Part = std::vector<puppet::Mesh*>;

// A texture that has no room left for another swatch.
struct TextureFull : std::length_error {
  explicit TextureFull(std::uint32_t which)
      : std::length_error("a texture has too many swatches"), texture(which) {}
  std::uint32_t texture;
};

class Builder {
 public:
  // `carried` caps, for each texture, the locks whose swatches carry their rims (carried_strip): each takes a
  // block of swatches of its own.
  Builder(const Design& design, std::vector<std::size_t> carried)
      : design_(design),
        cells_(design.texture_count),
        carried_cap_(std::move(carried)),
        carried_(design.texture_count, 0) {
    file_.canvas_width = 1.6f;
    file_.canvas_height = 2.0f;
    file_.parameters = parameters();
    // The shape functions hand out pointers to the meshes they add, which must outlive later additions.
    file_.meshes.reserve(kPartCapacity);
    opaque_.reserve(kPartCapacity);
  }

  Swatch swatch(Group group, Rgb top, Rgb bottom, float alpha = 1) {
    const Cell cell{top, bottom, static_cast<std::uint8_t>(std::lround(255 * alpha))};
    return add_cell(group, cell, cell.alpha == 255);
  }
  Swatch flat(Group group, Rgb colour, float alpha = 1) { return swatch(group, colour, colour, alpha); }
  Swatch iris(Group group, Rgb top, Rgb bottom, Rgb ring, Rgb shade, Rgb pupil, float aspect, float rim) {
    return add_cell(group, Cell{top, bottom, 255, true, ring, shade, pupil, aspect, rim}, false);
  }
  // A lock's swatch with the colours of the swatches `light`, `shade` and `ink` (whose top colour is the
  // border's), on their texture.
  Swatch strip(Swatch light, Swatch shade, Swatch ink, float shade_share = kStripShadeShare,
               std::vector<std::pair<float, float>> rims = {}) {
    const auto& cells = cells_.at(light.texture);
    if (shade.texture != light.texture || ink.texture != light.texture)
      throw std::logic_error("a lock's swatches on two textures");
    const Cell& l = cells.at(light.cell);
    const Cell& s = cells.at(shade.cell);
    Cell cell{l.top, l.bottom, l.alpha};
    cell.strip = true;
    cell.shade = s.top;
    cell.shade_bottom = s.bottom;
    cell.ring = cells.at(ink.cell).top;
    cell.shade_share = shade_share;
    cell.rims = std::move(rims);
    return add_cell(light.texture, cell, false);
  }
  // A lock's swatch that carries its rims (Cell::rims), none where its texture has no room left for it.
  std::optional<Swatch> carried_strip(Swatch light, Swatch shade, Swatch ink,
                                      std::vector<std::pair<float, float>> rims) {
    const std::uint32_t texture = light.texture;
    if (carried_[texture] >= carried_cap_.at(texture)) return std::nullopt;
    const auto cells_before = cells_.at(texture);
    const auto taken_before = taken_.at(texture);
    try {
      const Swatch swatch = strip(light, shade, ink, kStripShadeShare, std::move(rims));
      ++carried_[texture];
      return swatch;
    } catch (const TextureFull&) {
      cells_[texture] = cells_before;
      taken_[texture] = taken_before;
      return std::nullopt;
    }
  }
  // The locks on `texture` whose swatches carry their rims.
  std::size_t carried(std::uint32_t texture) const { return carried_.at(texture); }

  puppet::Mesh& add(const Geometry& g, Swatch s) { return add(g, std::vector<Swatch>{s}); }
  // A shape whose vertices sample several swatches of one texture.
  puppet::Mesh& add(const Geometry& g, const std::vector<Swatch>& swatches) {
    if (file_.meshes.size() == kPartCapacity) throw std::length_error("a character has too many parts");
    puppet::Mesh mesh;
    mesh.texture = swatches.front().texture;
    mesh.positions = g.positions;
    mesh.indices = g.indices;
    const float side = static_cast<float>(kTextureSide);
    const float span = static_cast<float>(kProfilePixels - 2 * kProfileInset) / side;
    // The width of `cells` swatches side by side, less the inset at either end.
    const auto cells_across = [side](auto cells) {
      return static_cast<float>(cells * kCellPixels - 2 * kProfileInset) / side;
    };
    const float down = cells_across(1);
    bool opaque = true;
    for (std::size_t i = 0; i < g.a.size(); ++i) {
      const Swatch& s = swatches.at(g.swatch[i]);
      if (s.texture != mesh.texture) throw std::logic_error("a shape's swatches on two textures");
      opaque = opaque && s.opaque;
      const auto column = s.cell % kCellsPerRow;
      const auto row = s.cell / kCellsPerRow;
      const float v0 = static_cast<float>(row * kCellPixels + kProfileInset) / side;
      const float u0 = static_cast<float>(column * kCellPixels + kProfileInset) / side;
      if (g.strip || g.picture) {
        // The rim is the swatch's: a strip cannot fade below the hips.
        if (g.strip && g.positions[2 * i + 1] < kFadeTop)
          throw std::logic_error("a strip reaches below the hips");
        opaque = false;
        const float across = cells_across(g.strip ? kStripCells : kIrisCells);
        mesh.uvs.push_back(u0 + g.a[i] * across);
        mesh.uvs.push_back(v0 + g.b[i] * (g.strip ? down : across));
        continue;
      }
      if (g.line_profile) {
        opaque = false;
        const float line_u0 =
            static_cast<float>(column * kCellPixels + kProfilePixels + kProfileInset) / side;
        mesh.uvs.push_back(line_u0 + (g.a[i] + 1) / 2 * span);
        mesh.uvs.push_back(v0 + g.b[i] * down);
        continue;
      }
      // Below the hips everything fades out toward the canvas's edge.
      const float y = g.positions[2 * i + 1];
      const float fade = smoothstep(kFadeTop, kFadeBottom, y);
      float across = g.a[i];
      if (fade > 0) across = std::max(across, kEdge + (kClear - kEdge) * fade);
      if (across > kInside) opaque = false;
      mesh.uvs.push_back(u0 + across * span);
      mesh.uvs.push_back(v0 + g.b[i] * down);
    }
    file_.meshes.push_back(std::move(mesh));
    opaque_.push_back(opaque);
    return file_.meshes.back();
  }

  // The shapes drawn with the points their outlines need (kept_points).
  Part across(const Polyline& outline, std::size_t top, Swatch s) {
    return {&add(across_geometry(pick(outline, kept_points(outline, true, {}, top)), 0), s)};
  }
  // The piece of a shape below the level `y`, with the colour the whole shape gives it there: what lies
  // above it is covered by a layer drawn over it.
  Part across_below(const Polyline& outline, std::size_t top, float y, Swatch s) {
    const Polyline kept = pick(outline, kept_points(outline, true, {}, top));
    const auto pieces = cut_at(kept, y, 0);
    if (!pieces) return {&add(across_geometry(kept, 0), s)};
    return {&add(across_geometry(pieces->second, 0, span_of(kept)), s)};
  }
  // A shape that lies behind an opaque one, drawn only where `hidden` leaves it to be seen (ring_geometry),
  // and below the level `cut` as a strip across, or where `hidden_below` is given, only where that leaves
  // it to be seen from `below_centre`.
  Part behind(const Polyline& outline, std::size_t top, Point centre,
              const std::function<bool(Point)>& hidden, Swatch s, std::optional<float> cut = {},
              const std::function<bool(Point)>& hidden_below = {}, Point below_centre = {}) {
    const Polyline kept = pick(outline, kept_points(outline, true, {}, top));
    const Span span = span_of(kept);
    const auto pieces = cut ? cut_at(kept, *cut, 8) : std::nullopt;
    if (!pieces) return {&add(ring_geometry(kept, centre, hidden, span), s)};
    const auto& [above, below] = *pieces;
    auto& ring = add(ring_geometry(above, centre, hidden, span), s);
    if (hidden_below) return {&ring, &add(ring_geometry(below, below_centre, hidden_below, span), s)};
    return {&ring, &add(across_geometry(below, 0, span), s)};
  }
  Part fill(const Polyline& outline, Point centre, Swatch s, bool rim = true) {
    return {&add(fill_geometry(pick(outline, kept_points(outline, true)), centre, rim), s)};
  }
  Part band(const Polyline& line, const std::function<float(float)>& width, Swatch s, bool rim = true) {
    const auto kept = kept_points(line, false, width);
    return {&add(band_geometry(pick(line, kept), width, rim, along_of(kept, line.size(), false)), s)};
  }
  Part line(const Polyline& points, const std::function<float(float)>& width, Swatch s, bool closed = false) {
    const auto kept = kept_points(points, closed, width);
    return {&add(line_geometry(pick(points, kept), width, closed, along_of(kept, points.size(), closed)), s)};
  }
  // A closed outline filled, with a soft line of another colour along the whole of it, in one mesh (the
  // line is its edge), so that such shapes drawn one after another join into one.
  Part outlined(const Polyline& outline, Point centre, Swatch s, Swatch ink, float ink_width) {
    fill(outline, centre, s, false);
    line(outline, taper(ink_width, ink_width), ink, true);
    auto& filled = file_.meshes[file_.meshes.size() - 2];
    if (filled.texture != file_.meshes.back().texture)
      throw std::logic_error("an outline on another texture");
    append(filled, file_.meshes.back());
    file_.meshes.pop_back();
    opaque_.pop_back();
    opaque_.back() = false;
    return {&filled};
  }

  const Design& design() const { return design_; }
  const std::vector<std::vector<Cell>>& cells() const { return cells_; }

  // The parts joined into as few meshes as keep their drawing order: parts drawn one after another on the
  // same texture, all opaque or all not, become one mesh while it keeps within the format's caps.
  puppet::ModelFile finish() {
    std::vector<puppet::Mesh> joined;
    bool joined_opaque = false;
    for (std::size_t m = 0; m < file_.meshes.size(); ++m) {
      auto& mesh = file_.meshes[m];
      if (mesh.indices.empty()) continue;
      if (!joined.empty() && fits(joined.back(), mesh) && joined_opaque == opaque_[m]) {
        append(joined.back(), mesh);
        continue;
      }
      joined.push_back(std::move(mesh));
      joined_opaque = opaque_[m];
    }
    file_.meshes = std::move(joined);
    return std::move(file_);
  }

 private:
  Swatch add_cell(Group group, const Cell& cell, bool opaque) {
    return add_cell(static_cast<std::uint32_t>(group) % design_.texture_count, cell, opaque);
  }
  Swatch add_cell(std::uint32_t texture, const Cell& cell, bool opaque) {
    auto& cells = cells_[texture];
    const auto found = std::find(cells.begin(), cells.end(), cell);
    if (found != cells.end()) return {texture, static_cast<std::uint32_t>(found - cells.begin()), opaque};
    // A picture or a lock's swatch takes a block of swatches from its own down and to the right, which later
    // swatches pass over.
    const std::uint32_t across = cell.cells_across(), down = cell.cells_down();
    auto& taken = taken_[texture];
    Cell covered{};
    covered.covered = true;
    auto pass_taken = [&] {
      while (taken.contains(cells.size())) cells.push_back(covered);
    };
    pass_taken();
    // The first place from which the picture's block of swatches is free and within the texture.
    auto fits = [&](std::size_t at) {
      if (at % kCellsPerRow + across > kCellsPerRow) return false;
      for (std::uint32_t dy = 0; dy < down; ++dy)
        for (std::uint32_t dx = 0; dx < across; ++dx)
          if ((dx != 0 || dy != 0) && taken.contains(at + dy * kCellsPerRow + dx)) return false;
      return true;
    };
    if (across > 1 || down > 1) {
      while (!fits(cells.size())) {
        cells.push_back(covered);
        pass_taken();
      }
      for (std::uint32_t dy = 0; dy < down; ++dy)
        for (std::uint32_t dx = 0; dx < across; ++dx)
          if (dx != 0 || dy != 0) taken.insert(cells.size() + dy * kCellsPerRow + dx);
    }
    if (cells.size() >= kCellsPerRow * (kCellsPerRow - down + 1)) throw TextureFull(texture);
    cells.push_back(cell);
    return {texture, static_cast<std::uint32_t>(cells.size() - 1), opaque};
  }
  static std::size_t joined_bindings(const puppet::Mesh& into, const puppet::Mesh& mesh) {
    std::size_t count = into.bindings.size();
    for (const auto& b : mesh.bindings) {
      if (std::none_of(into.bindings.begin(), into.bindings.end(),
                       [&](const auto& o) { return o.parameter == b.parameter; }))
        ++count;
    }
    return count;
  }
  static bool fits(const puppet::Mesh& into, const puppet::Mesh& mesh) {
    return into.texture == mesh.texture && into.opacity == mesh.opacity &&
           (into.positions.size() + mesh.positions.size()) / 2 <= puppet::kMaxMeshVertices &&
           into.indices.size() + mesh.indices.size() <= puppet::kMaxMeshIndices &&
           joined_bindings(into, mesh) <= puppet::kMaxMeshBindings;
  }
  static void append(puppet::Mesh& into, const puppet::Mesh& mesh) {
    const std::size_t before = into.positions.size();
    const auto offset = static_cast<std::uint16_t>(before / 2);
    into.positions.insert(into.positions.end(), mesh.positions.begin(), mesh.positions.end());
    into.uvs.insert(into.uvs.end(), mesh.uvs.begin(), mesh.uvs.end());
    for (const auto i : mesh.indices) into.indices.push_back(static_cast<std::uint16_t>(i + offset));
    for (auto& binding : into.bindings) binding.deltas.resize(into.positions.size(), 0.0f);
    for (const auto& binding : mesh.bindings) {
      auto it = std::find_if(into.bindings.begin(), into.bindings.end(),
                             [&](const auto& o) { return o.parameter == binding.parameter; });
      if (it == into.bindings.end()) {
        into.bindings.push_back({binding.parameter, std::vector<float>(into.positions.size(), 0.0f)});
        it = std::prev(into.bindings.end());
      }
      std::copy(binding.deltas.begin(), binding.deltas.end(),
                it->deltas.begin() + static_cast<std::ptrdiff_t>(before));
    }
  }

  const Design& design_;
  puppet::ModelFile file_;
  std::vector<bool> opaque_;
  std::vector<std::vector<Cell>> cells_;
  std::vector<std::set<std::size_t>> taken_ = std::vector<std::set<std::size_t>>(design_.texture_count);
  std::vector<std::size_t> carried_cap_;
  std::vector<std::size_t> carried_;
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
void deform(const Part& part, std::uint32_t parameter, const Delta& delta) {
  for (auto* mesh : part) deform(*mesh, parameter, delta);
}

Delta rotation(Point pivot, float radians) {
  return [=](float x, float y) { return Point{-(y - pivot.y) * radians, (x - pivot.x) * radians}; };
}
Delta shift(float dx, float dy) {
  return [=](float, float) { return Point{dx, dy}; };
}

constexpr Point kNeck{0.0f, 0.14f};
constexpr Point kWaist{0.0f, -1.0f};

// Everything on the head: it turns (front layers further, `depth`), nods, tilts about the neck, leans with
// the body and rises with the breath.
constexpr float kTurnShift = 0.0042f;  // across, a degree of turn, for a layer of depth 1
constexpr float kNodShift = 0.0032f;   // up, a degree of nod
void head(const Part& part, float depth) {
  deform(part, angle_x, shift(kTurnShift * depth, 0));
  deform(part, angle_y, shift(0, kNodShift * depth));
  deform(part, angle_z, rotation(kNeck, kDegree));
  deform(part, body_angle_x, rotation(kWaist, 0.6f * kDegree));
  deform(part, breath, shift(0, 0.008f));
}

// The body leans from the waist and its chest and shoulders rise with the breath.
void body(const Part& part) {
  deform(part, body_angle_x, [](float x, float y) {
    const float w = std::clamp((y - kWaist.y) / 1.0f, 0.0f, 1.0f);
    return Point{-(y - kWaist.y) * 0.6f * kDegree * w, x * 0.6f * kDegree * w};
  });
  deform(part, breath, [](float x, float y) {
    const float w = std::clamp((y + 0.7f) / 0.6f, 0.0f, 1.0f);
    return Point{x * 0.02f * w, 0.012f * w};
  });
  deform(part, angle_x, [](float, float y) {
    return Point{0.0008f * std::clamp((y + 0.3f) / 0.4f, 0.f, 1.f), 0};
  });
}

// Where `held` holds, a rigged shape's vertices move with the body alone: hair lying against the back, which
// the torso covers, stays behind it when the head tilts and the hair swings, while its edges beside the torso
// still follow them (the band between stretches).
void hold_with_body(const Part& part, const std::function<bool(Point)>& held) {
  for (auto* mesh : part) {
    std::vector<bool> still(mesh->positions.size() / 2);
    for (std::size_t i = 0; i < still.size(); ++i)
      still[i] = held({mesh->positions[2 * i], mesh->positions[2 * i + 1]});
    for (auto& binding : mesh->bindings)
      for (std::size_t i = 0; i < still.size(); ++i)
        if (still[i]) binding.deltas[2 * i] = binding.deltas[2 * i + 1] = 0;
    puppet::Mesh moving;
    moving.positions = mesh->positions;
    body(Part{&moving});
    for (const auto& binding : moving.bindings) {
      auto it = std::find_if(mesh->bindings.begin(), mesh->bindings.end(),
                             [&](const auto& o) { return o.parameter == binding.parameter; });
      if (it == mesh->bindings.end()) {
        mesh->bindings.push_back({binding.parameter, std::vector<float>(mesh->positions.size(), 0.0f)});
        it = std::prev(mesh->bindings.end());
      }
      for (std::size_t i = 0; i < still.size(); ++i) {
        if (!still[i]) continue;
        it->deltas[2 * i] += binding.deltas[2 * i];
        it->deltas[2 * i + 1] += binding.deltas[2 * i + 1];
      }
    }
  }
}

// The runs of a closed outline that `hidden` leaves to be seen, each running on to the first hidden point at
// either end, so that a line along the outline is not drawn where what lies over it covers it. None where
// nothing of it is hidden.
std::vector<Polyline> seen_runs(const Polyline& outline, const std::function<bool(Point)>& hidden) {
  const std::size_t n = outline.size();
  std::vector<bool> covered(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Point p = outline[i], q = outline[(i + 1) % n];
    covered[i] = hidden(p) && hidden(q) && hidden(lerp(p, q, 0.5f));
  }
  const auto first = std::find(covered.begin(), covered.end(), true);
  if (first == covered.end()) return {};
  // From the end of a covered segment round the outline, each run the points of the segments seen.
  const auto start = static_cast<std::size_t>(first - covered.begin()) + 1;
  std::vector<Polyline> runs;
  Polyline run;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = (start + k) % n;
    if (covered[i]) {
      if (!run.empty()) run.push_back(outline[i]), runs.push_back(std::move(run)), run.clear();
      continue;
    }
    run.push_back(outline[i]);
  }
  if (!run.empty()) run.push_back(outline[start % n]), runs.push_back(std::move(run));
  return runs;
}

// Hair or cloth hanging from `root` turns about it, the more the further below it (`length`).
void swing(const Part& part, std::uint32_t parameter, Point root, float degrees, float length) {
  deform(part, parameter, [=](float x, float y) {
    const float w = std::pow(std::clamp((root.y - y) / length, 0.0f, 1.0f), 1.3f);
    const float a = degrees * kDegree * w;
    return Point{-(y - root.y) * a, (x - root.x) * a * 0.3f};
  });
}

// A shape whose rest is a point (`origin`) and which grows to its drawn form as `parameter` goes to 1.
void grow_from(const Part& part, std::uint32_t parameter, Point origin) {
  for (auto* mesh : part) {
    std::vector<float> full = mesh->positions;
    for (std::size_t i = 0; i < mesh->positions.size(); i += 2) {
      mesh->positions[i] = origin.x;
      mesh->positions[i + 1] = origin.y;
    }
    mesh->bindings.push_back({parameter, {}});
    for (std::size_t i = 0; i < full.size(); i += 2) {
      mesh->bindings.back().deltas.push_back(full[i] - origin.x);
      mesh->bindings.back().deltas.push_back(full[i + 1] - origin.y);
    }
  }
}

// Moves the vertices from their drawn places to `to`, vertex by vertex, as `parameter` goes to 1.
void morph(puppet::Mesh& mesh, std::uint32_t parameter, const std::vector<float>& to) {
  if (to.size() != mesh.positions.size()) throw std::logic_error("a morph target of another shape");
  deform(mesh, parameter, [](float, float) { return Point{0, 0}; });
  auto& binding = *std::find_if(mesh.bindings.begin(), mesh.bindings.end(),
                                [parameter](const auto& b) { return b.parameter == parameter; });
  for (std::size_t i = 0; i < to.size(); ++i) binding.deltas[i] += to[i] - mesh.positions[i];
}

// Makes `parameter`'s morph the difference to `base`'s, which the model adds as well: a squint drawn as the
// lid's place, taken over the open lid that the eye's parameter already gives.
void relative_to(puppet::Mesh& mesh, std::uint32_t parameter, std::uint32_t base) {
  auto binding = [&](std::uint32_t id) -> puppet::MeshBinding& {
    return *std::find_if(mesh.bindings.begin(), mesh.bindings.end(),
                         [id](const auto& x) { return x.parameter == id; });
  };
  auto& relative = binding(parameter);
  const auto& under = binding(base);
  for (std::size_t i = 0; i < relative.deltas.size(); ++i) relative.deltas[i] -= under.deltas[i];
}

// ---- shapes ------------------------------------------------------------------------------------------

Polyline ellipse(Point c, float rx, float ry, int n = 22) {
  Polyline out;
  for (int i = 0; i < n; ++i) {
    const float a = 2 * kPi * static_cast<float>(i) / static_cast<float>(n);
    out.push_back({c.x + rx * std::cos(a), c.y + ry * std::sin(a)});
  }
  return out;
}

Polyline flower(Point c, float r, int petals) {
  Polyline out;
  for (int i = 0; i < 80; ++i) {
    const float a = 2 * kPi * static_cast<float>(i) / 80;
    const float rr = r * (0.55f + 0.45f * std::fabs(std::cos(a * static_cast<float>(petals) / 2)));
    out.push_back({c.x + rr * std::cos(a), c.y + rr * std::sin(a)});
  }
  return out;
}

// A drop hanging from its pointed tip, round at the bottom.
Polyline drop(Point tip, float r) {
  Polyline out;
  for (int i = 0; i < 12; ++i) {
    const float a = 2 * kPi * static_cast<float>(i) / 12;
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

// A quadratic curve from `from` to `to` through the pull of `control`.
Polyline curve(Point from, Point control, Point to, int n = 20) {
  Polyline out;
  for (int i = 0; i <= n; ++i) {
    const float t = static_cast<float>(i) / static_cast<float>(n);
    out.push_back(lerp(lerp(from, control, t), lerp(control, to, t), t));
  }
  return out;
}
// A cubic curve.
Polyline curve(Point p0, Point p1, Point p2, Point p3, int n) {
  Polyline out;
  for (int i = 0; i <= n; ++i) {
    const float t = static_cast<float>(i) / static_cast<float>(n);
    const float u = 1 - t;
    out.push_back(p0 * (u * u * u) + p1 * (3 * u * u * t) + p2 * (3 * u * t * t) + p3 * (t * t * t));
  }
  return out;
}

// ---- the character -----------------------------------------------------------------------------------

// The face's outline: a dome above the cheek line (y 0.38) and the jaw below it, pointed, square or round.
struct FaceOutline {
  const Face& f;
  static constexpr float kCheekY = 0.38f;
  // The jaw's half width and height at s (0 the cheek line, 1 the chin).
  Point jaw(float s) const {
    const float pointed = std::pow(std::cos(s * kPi / 2), 0.75f);
    const float square = 1 - 0.45f * s * s * s;
    const float round = std::sqrt(std::max(0.0f, 1 - std::pow(s, 2.4f)));
    const float shape = pointed + (square - pointed) * f.jaw;
    const float x = f.width * (shape + (round - shape) * f.cheek * 0.6f * (1 - f.jaw));
    return {x, kCheekY - (kCheekY - f.chin_y) * std::pow(s, 0.9f)};
  }
  // The half width at height y on the face.
  float half_width(float y) const {
    if (y >= kCheekY) {
      const float t = std::clamp((y - kCheekY) / 0.36f, 0.0f, 1.0f);
      return f.width * std::sqrt(1 - t * t);
    }
    float lo = 0, hi = 1;
    for (int i = 0; i < 30; ++i) {
      const float mid = (lo + hi) / 2;
      (jaw(mid).y > y ? lo : hi) = mid;
    }
    return jaw(lo).x;
  }
  Polyline outline() const {
    Polyline out;
    for (int i = 0; i <= 16; ++i) {
      const float a = kPi * static_cast<float>(i) / 16;
      out.push_back({f.width * std::cos(a), kCheekY + 0.36f * std::sin(a)});
    }
    for (int i = 1; i < 20; ++i) {
      const Point p = jaw(static_cast<float>(i) / 20);
      out.push_back({-p.x, p.y});
    }
    out.push_back({0, f.chin_y});
    for (int i = 19; i >= 1; --i) out.push_back(jaw(static_cast<float>(i) / 20));
    return out;
  }
};

// Whether `p` lies inside the face by `margin` all round, so that a shape behind the face which moves against
// it by less than that stays hidden there.
bool inside_face(const FaceOutline& shape, Point p, float margin) {
  for (int k = 0; k < 8; ++k) {
    const float a = kPi * static_cast<float>(k) / 4;
    const Point q{p.x + margin * std::cos(a), p.y + margin * std::sin(a)};
    if (q.y >= FaceOutline::kCheekY + 0.36f || q.y <= shape.f.chin_y ||
        std::fabs(q.x) >= shape.half_width(q.y))
      return false;
  }
  return true;
}

// How far the head's turn and nod move a layer drawn at `depth` against one at `other` (head()), at most:
// both at the ends of their ranges at once.
float parallax(float depth, float other) {
  const auto& range = parameters();
  return std::fabs(depth - other) *
         std::hypot(kTurnShift * std::max(range[angle_x].maximum, -range[angle_x].minimum),
                    kNodShift * std::max(range[angle_y].maximum, -range[angle_y].minimum));
}

// How far `swing` moves `p` at the end of its parameter's range.
float swing_reach(Point p, Point root, float degrees, float length) {
  const float w = std::pow(std::clamp((root.y - p.y) / length, 0.0f, 1.0f), 1.3f);
  const float a = degrees * kDegree * w;
  return std::hypot((p.y - root.y) * a, (p.x - root.x) * a * 0.3f);
}

// Beyond the rig's reach, what a shape behind the face keeps clear of its edge: the face's soft rim and a
// little more.
constexpr float kHiddenSlack = kRim + 0.008f;

Rgb ink_of(Rgb colour, Rgb lash) { return mix(mix(colour, lash, 0.55f), {0, 0, 0}, 0.15f); }

// The outline of clothes: a darker line, or for dark clothes, which a dark line would lose on a dark
// desktop, a light rim.
Rgb cloth_outline(const Palette& p) {
  const float luma = 0.3f * static_cast<float>(p.clothes_shade.r) +
                     0.59f * static_cast<float>(p.clothes_shade.g) +
                     0.11f * static_cast<float>(p.clothes_shade.b);
  return luma < 64 ? mix(p.clothes_light, {255, 255, 255}, 0.3f) : ink_of(p.clothes_shade, p.lash);
}

struct Tip {
  float x, y;
};

// The fringe's lock tips (x in face half widths, y), the parting they fall from and how far they bend.
struct Fringe {
  std::vector<Tip> tips;
  Point parting;
};

// The fringe's cap: how far below its locks' tips its outline runs, how it moves with the head and swings.
constexpr float kCapBelowTips = 0.04f;
constexpr float kCapDepth = 1.15f;
constexpr Point kFringeRoot{0, 0.9f};
constexpr float kCapSwing = 6;
constexpr float kCapLength = 0.4f;

Fringe fringe_of(const Design& d) {
  Fringe f;
  switch (d.hair) {
    case HairStyle::long_straight:
      f.tips = {{-1.02f, 0.30f}, {-0.80f, 0.50f}, {-0.55f, 0.47f}, {-0.30f, 0.56f}, {-0.08f, 0.50f},
                {0.14f, 0.57f},  {0.36f, 0.49f},  {0.58f, 0.55f},  {0.80f, 0.48f},  {1.02f, 0.30f}};
      f.parting = {0.04f, 0.9f};
      break;
    case HairStyle::very_long_braid:
      f.tips = {{-1.02f, 0.36f}, {-0.78f, 0.56f}, {-0.52f, 0.53f}, {-0.26f, 0.51f}, {0.0f, 0.49f},
                {0.24f, 0.47f},  {0.48f, 0.45f},  {0.72f, 0.41f},  {0.9f, 0.3f},    {1.05f, 0.12f}};
      f.parting = {-0.16f, 0.9f};
      break;
    case HairStyle::bob:
      for (int i = 0; i <= 9; ++i) {
        const float x = -1.0f + 2.0f * static_cast<float>(i) / 9;
        f.tips.push_back({x, 0.535f + ((i % 2) != 0 ? 0.012f : 0.0f) - 0.02f * x});
      }
      f.tips.front() = {-1.04f, 0.36f};
      f.tips.back() = {1.04f, 0.34f};
      f.parting = {-0.1f, 0.9f};
      break;
    case HairStyle::twin_tails:
      f.tips = {{-1.0f, 0.40f}, {-0.74f, 0.56f}, {-0.48f, 0.52f}, {-0.22f, 0.6f}, {0.0f, 0.53f},
                {0.22f, 0.6f},  {0.48f, 0.52f},  {0.74f, 0.56f},  {1.0f, 0.40f}};
      f.parting = {0.0f, 0.92f};
      break;
    case HairStyle::short_spiky:
      f.tips = {{-1.0f, 0.48f}, {-0.76f, 0.62f}, {-0.5f, 0.54f}, {-0.26f, 0.66f}, {0.0f, 0.58f},
                {0.24f, 0.67f}, {0.5f, 0.55f},   {0.76f, 0.63f}, {1.0f, 0.5f}};
      f.parting = {0.05f, 0.95f};
      break;
  }
  return f;
}

// How a lock's width runs from its root to its tip: tapering from the root (side locks), swelling to a
// clump before its point (the fringe) or full along most of its length (tails).
enum class Profile { taper, clump, tail };

// A lock built by `geometry` with its rims carried by its swatch (Geometry::strip_rows with rims to fill),
// or, where its texture has no room left for such a swatch, as triangles of their own (with none).
Part carried_or_plain(Builder& b,
                      const std::function<Geometry(std::vector<std::pair<float, float>>*)>& geometry,
                      Swatch light, Swatch shade, Swatch ink) {
  std::vector<std::pair<float, float>> rims;
  const Geometry carried = geometry(&rims);
  if (const auto swatch = b.carried_strip(light, shade, ink, std::move(rims)))
    return {&b.add(carried, *swatch)};
  return {&b.add(geometry(nullptr), b.strip(light, shade, ink))};
}

// One lock of hair: a curve from `root` to `tip`, bent by `bend`, lit on one side and shaded on the other,
// with a soft line along its edges. Two-tone, as the rest of the figure.
Part lock_along(Builder& b, const Polyline& centre, float root_width, Swatch light, Swatch shade, Swatch ink,
                Profile profile = Profile::taper) {
  std::function<float(float)> width;
  switch (profile) {
    case Profile::taper:
      width = [=](float t) {
        return root_width * std::pow(1 - t, 0.85f) * (1 + 0.3f * std::sin(kPi * t)) + 0.002f;
      };
      break;
    case Profile::clump:
      width = [=](float t) {
        return root_width * std::pow(std::max(0.0f, std::sin(kPi * (0.12f + 0.88f * t))), 0.55f) + 0.0015f;
      };
      break;
    case Profile::tail:
      width = [=](float t) {
        return root_width * (0.6f + 0.4f * std::sin(kPi * std::pow(t, 0.7f))) *
                   std::pow(1 - std::pow(t, 2.5f), 0.7f) +
               0.002f;
      };
      break;
  }
  // Every lock starts from a point, so that no cut end shows where it leaves the crown.
  width = [inner = width](float t) { return inner(t) * (0.15f + 0.85f * smoothstep(0.0f, 0.14f, t)); };
  // Across the lock one strip, its lit side, the turn to its shaded side, its border and its soft rim drawn
  // by its swatch, so that no edge runs along it inside, in one mesh, so that the locks drawn one after
  // another join into one and a lock in front covers the border of one behind it.
  const auto kept = kept_points(centre, false, width);
  const auto along = along_of(kept, centre.size(), false);
  const Polyline points = pick(centre, kept);
  const auto normals = normals_of(points, false);
  const std::size_t n = points.size();
  std::vector<Geometry::StripRow> across;
  // The rim keeps its own width down to the tip, where the lock comes to a point and the rim runs round it.
  for (std::size_t i = 0; i < n; ++i) {
    const float t = along[i];
    const float half = i + 1 == n ? 0.0f : width(t) / 2;
    const float soft = kRim;
    across.push_back({points[i] + normals[i] * half, points[i] - normals[i] * half, kStripRim, 1 - kStripRim,
                      t, false, soft, soft, normals[i] * -1.0f});
  }
  auto built = [&](std::vector<std::pair<float, float>>* rims) {
    Geometry g;
    g.strip = true;
    const auto rows = g.strip_rows(across, strip_turn(kStripShadeShare), true, rims);
    for (std::size_t i = 1; i < rows.size(); ++i) g.join(rows[i - 1], rows[i]);
    if (n > 1) {
      const Point end = points[n - 1] - points[n - 2];
      const float length = std::hypot(end.x, end.y);
      if (length > 0) g.cap(rows.back(), points[n - 1] + end * (kRim * 0.5f / length));
    }
    return g;
  };
  return carried_or_plain(b, built, light, shade, ink);
}

Part lock(Builder& b, Point root, Point tip, float bend, float root_width, Swatch light, Swatch shade,
          Swatch ink, Profile profile = Profile::taper) {
  const Point mid = lerp(root, tip, 0.5f);
  Point normal{-(tip.y - root.y), tip.x - root.x};
  const float length = std::hypot(normal.x, normal.y);
  if (length > 0) normal = normal * (1 / length);
  return lock_along(
      b, curve(root, lerp(root, tip, 0.25f) + normal * (bend * 0.8f), mid + normal * (bend * 1.2f), tip, 7),
      root_width, light, shade, ink, profile);
}

// The torso's half width from the neck down to below the hips, for shoulders `sw` wide.
float torso_half_width(float sw, float y) {
  if (y > -0.2f) {
    const float t = std::clamp((-0.04f - y) / 0.16f, 0.0f, 1.0f);
    return 0.11f + (sw - 0.11f) * std::sqrt(t * (2 - t));
  }
  if (y > -0.62f) return sw - (sw * 0.16f) * smoothstep(-0.2f, -0.62f, y);
  return sw * 0.84f + sw * 0.08f * smoothstep(-0.62f, -0.9f, y);
}

// Whether `p` lies inside the torso's opaque part by `margin` all round (build_body).
bool inside_torso(const Design& d, Point p, float margin) {
  const float top = d.outfit == Outfit::jacket_open ? -0.02f : -0.045f;
  for (int k = 0; k < 8; ++k) {
    const float a = kPi * static_cast<float>(k) / 4;
    const Point q{p.x + margin * std::cos(a), p.y + margin * std::sin(a)};
    if (q.y >= top || q.y <= kFadeTop + 0.01f || std::fabs(q.x) >= torso_half_width(d.shoulder_width, q.y))
      return false;
  }
  return true;
}

struct HairSwatches {
  Swatch light, mid, shade, ink, mass;
};

HairSwatches hair_swatches(Builder& b, Group group) {
  const auto& p = b.design().palette;
  return {b.swatch(group, p.hair_light, p.hair), b.swatch(group, p.hair, mix(p.hair, p.hair_shade, 0.5f)),
          b.swatch(group, mix(p.hair, p.hair_shade, 0.55f), p.hair_shade), b.flat(group, p.hair_rim),
          b.swatch(group, p.hair_shade, mix(p.hair_shade, {0, 0, 0}, 0.2f))};
}

// One lock of a layer of locks side by side: its two sides, row by row from its root to its tip, lit toward
// the left one and shaded toward the right one, one strip across (lock_along). A side is free (the lock's
// own edge, with a border and a soft rim) from the row `free_left` / `free_right` on; before it, it is the
// line shared with the next lock, which a lock's shade beside the next one's light parts. `top`, where
// given, places the first row's points (u from 0 at the left side to 1 at the right) on a curve the row's
// straight line would cut.
// With `carried`, its rims come with its rows' own points (Geometry::strip_rows), `carried` getting their
// shares of the swatch.
Geometry sheet_lock_geometry(const Polyline& l, const Polyline& r, std::size_t free_left,
                             std::size_t free_right, const std::function<Point(float)>& top, int top_pieces,
                             std::vector<std::pair<float, float>>* carried) {
  const std::size_t rows = l.size();
  const float turn = strip_turn(kStripShadeShare);
  // Only the first row follows the curve; the rows below are straight.
  const bool curved = top && top_pieces > 1;
  Geometry g;
  g.strip = true;
  std::vector<Geometry::StripRow> straight;
  std::vector<std::uint16_t> first;
  std::function<void(float)> first_row;
  for (std::size_t i = 0; i < rows; ++i) {
    const float t = static_cast<float>(i) / static_cast<float>(rows - 1);
    const bool loose_left = i >= free_left, loose_right = i >= free_right;
    const Point pl = i == 0 && top ? top(0) : l[i];
    const Point pr = i == 0 && top ? top(1) : r[i];
    const Point across = pr - pl;
    const float width = std::hypot(across.x, across.y);
    const Point unit = width > 0 ? across * (1 / width) : Point{1, 0};
    const float soft = kRim;
    if (i == 0 && curved && carried) {
      // As below, at the rims' share of the swatch of the row below it (made after that row).
      first_row = [&g, &first, pl, pr, unit, loose_left, loose_right, soft, &top, top_pieces](float share) {
        const float al = loose_left ? kStripRim : kStripInner,
                    ar = loose_right ? 1 - kStripRim : 1 - kStripInner;
        const Point el = loose_left ? pl - unit * soft : pl, er = loose_right ? pr + unit * soft : pr;
        for (int k = 0; k <= top_pieces; ++k) {
          const float u = static_cast<float>(k) / static_cast<float>(top_pieces);
          const Point at = k == 0 ? el : k == top_pieces ? er : top(u);
          const float a = k == 0 && loose_left             ? 0.0f
                          : k == top_pieces && loose_right ? 1.0f
                                                           : carried_strip_a(al + (ar - al) * u, share);
          first.push_back(g.vertex(at, a, 0));
        }
      };
      continue;
    }
    if (i == 0 && curved) {
      // A free side reaches past the edge over the rim, from the swatch's clear side; a shared one starts
      // where the border has given way to the fill.
      const float al = loose_left ? 0.0f : kStripInner, ar = loose_right ? 1.0f : 1 - kStripInner;
      const Point el = loose_left ? pl - unit * soft : pl, er = loose_right ? pr + unit * soft : pr;
      for (int k = 0; k <= top_pieces; ++k) {
        const float u = static_cast<float>(k) / static_cast<float>(top_pieces);
        const Point at = k == 0 ? el : k == top_pieces ? er : top(u);
        first.push_back(g.vertex(at, al + (ar - al) * u, t));
      }
      continue;
    }
    // The row below the curve runs the turn straight down from the curve's point on it. A free side's rim
    // lies outside its edge, as wide as at the lock's root however narrow the lock; a shared one starts
    // where the border has given way to the fill.
    // The last shared row gets the rims of the free sides below it, so that where two locks part they come
    // apart with their rims whole rather than from nothing, a crack of bare pixels between them.
    const bool rim_left = loose_left || i + 1 == free_left, rim_right = loose_right || i + 1 == free_right;
    Geometry::StripRow row{pl,
                           pr,
                           loose_left ? kStripRim : kStripInner,
                           loose_right ? 1 - kStripRim : 1 - kStripInner,
                           t,
                           i == 1 && curved,
                           rim_left ? soft : 0.0f,
                           rim_right ? soft : 0.0f};
    // A lock whose two free sides meet at its tip comes to a point there, the rims across the way it runs.
    if (width == 0 && i > 0) {
      const Point run = pl - lerp(l[i - 1], r[i - 1], 0.5f);
      const float length = std::hypot(run.x, run.y);
      if (length > 0) row.across = Point{-run.y, run.x} * (1 / length);
    }
    straight.push_back(row);
  }
  // A layer's locks keep two points a row: the points on the turn cost a sixth more of its drawing.
  auto built = g.strip_rows(straight, turn, false, carried);
  if (curved && carried) {
    carried->insert(carried->begin(), {0.0f, carried->front().second});
    first_row(rim_share(*carried, 0));
    g.join(first, built.front());
  } else if (curved) {
    // The curve's stretches join the straight row's points; a free side's end reads the swatch's clear
    // side, so that the fill's stretches join a point where the fill starts instead, with the side's border
    // and rim between the two.
    auto& row = built.front();
    const auto& r1 = straight.front();
    auto at = [&](float a) { return lerp(r1.from, r1.to, (a - r1.a_from) / (r1.a_to - r1.a_from)); };
    if (r1.rim_from > 0) row.insert(row.begin() + 2, g.vertex(at(kStripInner), kStripInner, r1.down));
    if (r1.rim_to > 0) row.insert(row.end() - 2, g.vertex(at(1 - kStripInner), 1 - kStripInner, r1.down));
    g.join(first, row);
  }
  for (std::size_t i = 1; i < built.size(); ++i) g.join(built[i - 1], built[i]);
  const std::size_t last = rows - 1;
  if (last > 0 && last >= free_left && last >= free_right && l[last].x == r[last].x &&
      l[last].y == r[last].y) {
    const Point run = l[last] - lerp(l[last - 1], r[last - 1], 0.5f);
    const float length = std::hypot(run.x, run.y);
    if (length > 0) g.cap(built.back(), l[last] + run * (kRim * 0.5f / length));
  }
  return g;
}

Part sheet_lock(Builder& b, const Polyline& l, const Polyline& r, std::size_t free_left,
                std::size_t free_right, const std::function<Point(float)>& top, int top_pieces, Swatch light,
                Swatch shade, Swatch ink) {
  return carried_or_plain(
      b,
      [&](std::vector<std::pair<float, float>>* carried) {
        return sheet_lock_geometry(l, r, free_left, free_right, top, top_pieces, carried);
      },
      light, shade, ink);
}

// The fringe as one layer: its locks lie side by side, each from the crown down to its tip, so that nothing
// of the fringe lies over another part of it; only the tips, which hang free, have a border and a soft rim.
// It covers the top of the head where a cap under separate locks did.
Part fringe_sheet(Builder& b, const Fringe& fringe, float side, const HairSwatches& s) {
  const std::size_t n = fringe.tips.size();
  std::vector<Point> tips;
  for (const auto& t : fringe.tips) tips.push_back({t.x * side, t.y});
  // The crown's point at `x`, and its angle round the head's top.
  auto crown_angle = [&](float x) { return std::acos(std::clamp(x / side, -1.0f, 1.0f)); };
  auto on_crown = [&](float a) { return Point{side * std::cos(a), 0.5f + 0.4f * std::sin(a)}; };
  // The lines between locks: the outer two down the head's sides to the outer tips, the others from the
  // crown, fanned out from the parting, to the notches between tips, where the cap's lower edge ran.
  struct Parting {
    float top_angle;
    Polyline line;
  };
  constexpr int kSegments = 5;
  constexpr int kTipSegments = 2;
  std::vector<Parting> lines;
  for (std::size_t j = 0; j <= n; ++j) {
    Point top, end;
    float bend = 0;
    if (j == 0 || j == n) {
      top = {j == 0 ? -side : side, 0.5f};
      end = tips[j == 0 ? 0 : n - 1];
      bend = (j == 0 ? 1.0f : -1.0f) * 0.015f;
    } else {
      const auto& l = fringe.tips[j - 1];
      const auto& r = fringe.tips[j];
      end = {(l.x + r.x) / 2 * side * 0.96f, (l.y + r.y) / 2 + kCapBelowTips};
      const float x = fringe.parting.x + (end.x - fringe.parting.x) * 0.45f;
      top = on_crown(crown_angle(x));
      bend = (end.x > fringe.parting.x ? -1.0f : 1.0f) * (0.03f + 0.07f * std::fabs(end.x / side));
    }
    Point normal{-(end.y - top.y), end.x - top.x};
    const float length = std::hypot(normal.x, normal.y);
    if (length > 0) normal = normal * (1 / length);
    lines.push_back({crown_angle(top.x), curve(top, lerp(top, end, 0.5f) + normal * bend, end, kSegments)});
  }
  Part part;
  for (std::size_t c = 0; c < n; ++c) {
    const Point tip = tips[c];
    // Each side runs down its line, then from the line's end to the tip, a little rounded outward.
    const Point middle = lerp(lines[c].line.back(), lines[c + 1].line.back(), 0.5f);
    auto side_of = [&](const Polyline& line) {
      Polyline out = line;
      const Point from = line.back();
      const Point pull = lerp(from, tip, 0.5f) + (from - middle) * 0.3f;
      for (int k = 1; k <= kTipSegments; ++k) {
        const float u = static_cast<float>(k) / kTipSegments;
        out.push_back(lerp(lerp(from, pull, u), lerp(pull, tip, u), u));
      }
      return out;
    };
    // Where the lock's top follows a wide stretch of the crown, its first row gets the points across that
    // the crown's curve needs there.
    const float from = lines[c].top_angle, to = lines[c + 1].top_angle;
    const int pieces = std::clamp(static_cast<int>(std::ceil(std::fabs(to - from) / 0.2f)), 2, 8);
    const std::size_t loose = kSegments + 1, always = 0;
    auto lock = sheet_lock(
        b, side_of(lines[c].line), side_of(lines[c + 1].line), c == 0 ? always : loose,
        c + 1 == n ? always : loose, [&](float u) { return on_crown(from + (to - from) * u); }, pieces,
        c % 3 == 1 ? s.mid : s.light, s.shade, s.ink);
    part.insert(part.end(), lock.begin(), lock.end());
  }
  return part;
}

// Locks falling side by side in one layer: each a centre line from its root to its tip and a width along it,
// ordered from left to right; the lines between neighbours run halfway between their edges, down to where
// their tips begin.
struct Strand {
  Polyline centre;
  std::function<float(float)> width;
  Swatch light;
};
Strand side_strand(Point root, Point tip, float bend, float width, Swatch light) {
  const Point mid = lerp(root, tip, 0.5f);
  Point normal{-(tip.y - root.y), tip.x - root.x};
  const float length = std::hypot(normal.x, normal.y);
  if (length > 0) normal = normal * (1 / length);
  return {curve(root, lerp(root, tip, 0.25f) + normal * (bend * 0.8f), mid + normal * (bend * 1.2f), tip, 48),
          [=](float t) { return width * std::pow(1 - t, 0.85f) * (1 + 0.3f * std::sin(kPi * t)) + 0.002f; },
          light};
}
Part lock_sheet(Builder& b, const std::vector<Strand>& strands, const HairSwatches& s) {
  constexpr float kNotch = 0.68f;  // of each lock's length, where the lines between them end
  // Rows no closer than this along the locks, where two locks' curves want points near each other.
  constexpr float kLeastRowStep = 0.06f;
  struct Lock {
    Polyline centre;
    std::vector<Point> normals;
    std::function<float(float)> half;
  };
  std::vector<Lock> shaped;
  for (const auto& k : strands) {
    Lock lk;
    lk.centre = k.centre;
    lk.normals = normals_of(lk.centre, false);
    // Every lock's normals face right, judged where it hangs: near its root a tail rises out sideways.
    if (lk.normals[lk.normals.size() / 2].x < 0)
      for (auto& nn : lk.normals) nn = nn * -1.0f;
    // Every lock starts from a point, so that no cut end shows where it leaves its root.
    // and ends in one, round which its rims run (sheet_lock).
    lk.half = [w = k.width](float t) {
      return t >= 1 ? 0.0f : w(t) * (0.15f + 0.85f * smoothstep(0.0f, 0.14f, t)) / 2;
    };
    shaped.push_back(std::move(lk));
  }
  // A lock's edge at `t` of its length, toward the left (-1) or the right (+1) as the locks are ordered.
  auto edge = [&](std::size_t k, float t, float toward) {
    const auto& lk = shaped[k];
    const float at = std::clamp(t, 0.0f, 1.0f) * static_cast<float>(lk.centre.size() - 1);
    const auto i = std::min(static_cast<std::size_t>(at), lk.centre.size() - 2);
    const float f = at - static_cast<float>(i);
    const Point c = lerp(lk.centre[i], lk.centre[i + 1], f);
    const Point nn = lerp(lk.normals[i], lk.normals[i + 1], f);
    return c + nn * (toward * lk.half(t));
  };
  // The rows every lock's curve and width need (kept_points), the same for all of them, so that the sides
  // two locks share have the same points; the notch and a row between it and the tips among them.
  std::set<float> wanted{0.0f, kNotch, (1 + kNotch) / 2, 1.0f};
  for (const auto& lk : shaped) {
    const auto n = lk.centre.size();
    for (const auto i : kept_points(lk.centre, false, [&](float t) { return 2 * lk.half(t); }))
      wanted.insert(static_cast<float>(i) / static_cast<float>(n - 1));
  }
  std::vector<float> ts;
  for (const float t : wanted) {
    const bool fixed = t == 0 || t == kNotch || t == 1;
    if (!ts.empty() && t - ts.back() < kLeastRowStep) {
      if (!fixed) continue;
      if (ts.back() != 0 && ts.back() != kNotch) ts.pop_back();
    }
    ts.push_back(t);
  }
  const auto loose = static_cast<std::size_t>(std::upper_bound(ts.begin(), ts.end(), kNotch) - ts.begin());
  Part part;
  for (std::size_t k = 0; k < shaped.size(); ++k) {
    Polyline l, r;
    for (const float t : ts) {
      Point pl = edge(k, t, -1), pr = edge(k, t, 1);
      // Down to the notch a side shared with a neighbour lies halfway between the two locks' edges; below it
      // the lock's own edge, reached from there.
      const float from_notch = t <= kNotch ? 0.0f : (t - kNotch) / (1 - kNotch);
      if (k > 0) {
        const Point shared =
            lerp(edge(k - 1, std::min(t, kNotch), 1), edge(k, std::min(t, kNotch), -1), 0.5f);
        const Point own_at_notch = edge(k, kNotch, -1);
        pl = t <= kNotch ? shared : pl + (shared - own_at_notch) * (1 - from_notch);
      }
      if (k + 1 < shaped.size()) {
        const Point shared =
            lerp(edge(k, std::min(t, kNotch), 1), edge(k + 1, std::min(t, kNotch), -1), 0.5f);
        const Point own_at_notch = edge(k, kNotch, 1);
        pr = t <= kNotch ? shared : pr + (shared - own_at_notch) * (1 - from_notch);
      }
      l.push_back(pl);
      r.push_back(pr);
    }
    const std::size_t always = 0;
    auto lock = sheet_lock(b, l, r, k == 0 ? always : loose, k + 1 == shaped.size() ? always : loose, {}, 1,
                           strands[k].light, s.shade, s.ink);
    part.insert(part.end(), lock.begin(), lock.end());
  }
  return part;
}

void build_back_hair(Builder& b, const Design& d) {
  const float w = d.face.width;
  const FaceOutline face{d.face};
  const auto s = hair_swatches(b, Group::back);
  // The mass behind the head: the shaded inside of the hair, with locks over its lower edge.
  auto mass = [&](float side_w, float bottom, float degrees, float curl) {
    Polyline outline;
    // The top of the head, from the right side over to the left, as wide as the hair falls.
    const float crown = std::min(side_w - 0.02f, w + 0.11f);
    for (int i = 0; i <= 16; ++i) {
      const float a = kPi * static_cast<float>(i) / 16;
      outline.push_back({crown * std::cos(a), 0.45f + 0.44f * std::sin(a)});
    }
    const float flare = curl > 0 ? 0.0f : 0.05f;
    const Polyline left =
        curve({-crown, 0.45f}, {-(side_w - 0.01f), 0.05f}, {-(side_w + flare) + curl, bottom}, 12);
    outline.insert(outline.end(), left.begin() + 1, left.end());
    const Polyline hem = arc({-(side_w + flare) + curl, bottom}, {side_w + flare - curl, bottom}, -0.03f, 10);
    outline.insert(outline.end(), hem.begin() + 1, hem.end() - 1);
    const Polyline right =
        curve({side_w + flare - curl, bottom}, {side_w - 0.01f, 0.05f}, {crown, 0.45f}, 12);
    outline.insert(outline.end(), right.begin(), right.end() - 1);
    // Behind the face only what the turn, the nod and the swing can bring out from behind it is drawn.
    const Point root{0, 0.5f};
    const float length = 0.5f - bottom;
    // Behind the torso the hair lies against the back and moves with it, so that only a band round the
    // torso's edge is drawn there; the outline beside it still turns with the head and swings.
    const auto behind_torso = [&](Point q) { return inside_torso(d, q, kHiddenSlack); };
    // A hem that hangs below the torso's reach rises with the head while the band's inner edge over it,
    // held with the body, stays: the band is drawn deep enough over the hem that the lift does not bring the
    // hem above its inner edge, which would bare a sliver of the fill below the hem's line.
    const bool hem_below = bottom - 0.03f < kFadeTop + 0.01f + kHiddenSlack;
    const auto band_in = [&](Point q) { return behind_torso(q) && (!hem_below || q.y > bottom + 0.02f); };
    auto part = b.behind(
        outline, 8, {0, 0.4f},
        [&](Point q) {
          return inside_face(face, q,
                             parallax(0.6f, 1.0f) + swing_reach(q, root, degrees, length) + kHiddenSlack);
        },
        s.mass, d.face.chin_y + 0.08f, bottom < -0.3f ? band_in : std::function<bool(Point)>{}, {0, -0.35f});
    // Its outline's line only where the torso does not cover it.
    const auto seen = bottom < -0.3f ? seen_runs(outline, behind_torso) : std::vector<Polyline>{};
    const auto filled = static_cast<std::ptrdiff_t>(part.size());
    if (seen.empty()) part.push_back(b.line(outline, taper(0.009f, 0.009f), s.ink, true).front());
    for (const auto& run : seen) part.push_back(b.line(run, taper(0.009f, 0.009f), s.ink).front());
    head(part, 0.6f);
    swing(part, hair_back, root, degrees, length);
    hold_with_body(Part(part.begin(), part.begin() + filled), behind_torso);
    // Both sides of the line move as the point of the outline they lie about does, so that it keeps to the
    // fill's edge where one side lies within the torso's reach and the other not.
    hold_with_body(Part(part.begin() + filled, part.end()), [&](Point q) {
      const auto nearest = std::min_element(outline.begin(), outline.end(), [&](Point a, Point c) {
        return std::hypot(a.x - q.x, a.y - q.y) < std::hypot(c.x - q.x, c.y - q.y);
      });
      return behind_torso(*nearest);
    });
    // Layered ends: locks falling over the edges.
    const int locks = 5;
    for (int i = 0; i < locks; ++i) {
      const float t = static_cast<float>(i) / (locks - 1);
      const float x = (-1 + 2 * t) * (side_w - curl - 0.04f);
      const float drop_y = bottom - 0.03f - 0.03f * static_cast<float>(i % 2);
      const float bend = (t - 0.5f) * 0.05f;
      const Point root{x * 0.8f, bottom + 0.35f}, tip{x + (t - 0.5f) * 0.05f, drop_y};
      // A lock the torso covers at rest is left out: where the head's tilt brings the hem out beside the
      // torso, the mass behind it is still drawn, only without that lock over its edge.
      const auto covered = [&](Point q) {
        return q.y < -0.1f &&
               std::fabs(q.x) + 0.085f + kHiddenSlack < torso_half_width(d.shoulder_width, q.y);
      };
      if (covered(root) && covered(tip) && covered(lerp(root, tip, 0.5f))) continue;
      auto l = lock(b, root, tip, bend, 0.13f, s.mid, s.shade, s.ink);
      head(l, 0.6f);
      swing(l, hair_back, {0, 0.5f}, degrees, 0.5f - bottom);
    }
  };
  switch (d.hair) {
    case HairStyle::long_straight:
      mass(w + 0.13f, -0.58f, 16, 0.0f);
      break;
    case HairStyle::very_long_braid:
      mass(w + 0.15f, -0.70f, 12, 0.0f);
      break;
    case HairStyle::bob:
      mass(w + 0.11f, 0.06f, 10, 0.03f);
      break;
    case HairStyle::twin_tails:
      mass(w + 0.08f, 0.14f, 10, 0.02f);
      break;
    case HairStyle::short_spiky: {
      Polyline outline;
      for (int i = 0; i <= 48; ++i) {
        const float a = -0.2f * kPi + 1.4f * kPi * static_cast<float>(i) / 48;
        const float phase = static_cast<float>(i % 6) / 6;
        const float spike = std::sin(a) > 0.1f ? 0.08f * (1 - std::fabs(2 * phase - 1)) : 0.0f;
        outline.push_back({(w + 0.06f + spike) * std::cos(a), 0.48f + (0.41f + spike) * std::sin(a)});
      }
      auto part = b.outlined(outline, {0, 0.5f}, s.mass, s.ink, 0.009f);
      head(part, 0.6f);
      swing(part, hair_back, {0, 0.6f}, 4, 0.5f);
      break;
    }
  }
  if (d.hair == HairStyle::twin_tails) {
    for (const float side : {-1.0f, 1.0f}) {
      const Point root{side * (w + 0.05f), 0.70f};
      // Each tail a bundle of locks that rise out from the tie, fall and curl back in at the ends.
      const struct {
        float out, down, curl, width;
        bool lit;
      } kLocks[] = {{0.22f, -0.42f, 0.12f, 0.2f, false},
                    {0.15f, -0.36f, 0.05f, 0.15f, true},
                    {0.22f, -0.2f, 0.02f, 0.1f, true}};
      // Side by side in one layer, from the inside out: the middle lock, the short one, the long one that
      // curls in under them.
      std::vector<Strand> strands;
      for (const std::size_t i : {std::size_t{1}, std::size_t{2}, std::size_t{0}}) {
        const auto& k = kLocks[i];
        const float width = k.width;
        strands.push_back({curve(root, {root.x + side * (k.out + 0.1f), root.y + 0.04f},
                                 {root.x + side * (k.out + 0.06f), k.down + 0.4f},
                                 {root.x + side * (k.out - k.curl), k.down}, 48),
                           [=](float t) {
                             return width * (0.6f + 0.4f * std::sin(kPi * std::pow(t, 0.7f))) *
                                        std::pow(1 - std::pow(t, 2.5f), 0.7f) +
                                    0.002f;
                           },
                           k.lit ? s.light : s.mid});
      }
      if (side < 0) std::reverse(strands.begin(), strands.end());
      // The locks rise from a point at the tie and fan out from it, and the head's side falls away below
      // it: between the two, under the bow, a wedge of the hair's shade under the tail's root, reaching a
      // little in under the head's hair, so that the background does not show through there; no bigger,
      // for the software rasteriser shades all of it, hidden or not.
      Polyline tuck = {{root.x + side * 0.01f, root.y},
                       {root.x - side * 0.03f, root.y},
                       {root.x - side * 0.03f, root.y - 0.15f},
                       {root.x, root.y - 0.18f},
                       {root.x + side * 0.035f, root.y - 0.08f}};
      if (side > 0) std::reverse(tuck.begin(), tuck.end());
      auto l = b.fill(tuck, {root.x, root.y - 0.08f}, s.shade, false);
      const auto sheet = lock_sheet(b, strands, s);
      l.insert(l.end(), sheet.begin(), sheet.end());
      head(l, 0.6f);
      swing(l, hair_back, root, 22, 1.0f);
    }
  }
}

// The upper body: neck, shoulders, torso down to the hips where it fades out, and arms whose hands rest
// folded in front.
void build_body(Builder& b, const Design& d) {
  const auto& p = d.palette;
  const float sw = d.shoulder_width;
  const auto cloth = b.swatch(Group::body, p.clothes_light, p.clothes);
  const auto cloth_shade = b.swatch(Group::body, p.clothes, p.clothes_shade);
  const auto cloth_ink = b.flat(Group::body, cloth_outline(p));
  const auto skin = b.swatch(Group::body, p.skin, mix(p.skin, p.skin_shade, 0.3f));
  const auto skin_shade = b.flat(Group::body, p.skin_shade);
  const auto skin_ink = b.flat(Group::body, ink_of(p.skin_shade, p.lash));
  if (d.outfit == Outfit::hoodie) {  // the hood lies behind the neck
    auto hood =
        b.outlined(ellipse({0, -0.03f}, 0.28f, 0.12f, 48), {0, -0.03f}, cloth_shade, cloth_ink, 0.008f);
    body(hood);
  }
  // The neck, and the shadow the chin casts on it.
  {
    const Polyline neck = {{-0.068f, 0.2f}, {0.068f, 0.2f},  {0.075f, 0.02f},
                           {0.09f, -0.1f},  {-0.09f, -0.1f}, {-0.075f, 0.02f}};
    auto part = b.fill(neck, {0, 0.05f}, skin, false);
    for (const float s : {-1.0f, 1.0f})
      part.push_back(b.line({{s * 0.068f, 0.2f}, {s * 0.075f, 0.02f}, {s * 0.09f, -0.1f}},
                            taper(0.008f, 0.004f), skin_ink)
                         .front());
    body(part);
    auto shadow = b.fill(curve({-0.075f, 0.1f}, {0, 0.0f}, {0.075f, 0.1f}, 16), {0, 0.12f}, skin_shade);
    body(shadow);
  }
  auto half = [sw](float y) { return torso_half_width(sw, y); };
  const float top = d.outfit == Outfit::jacket_open ? -0.02f : -0.045f;
  // The rows down the torso, with one where the fade begins: above it the torso hides what lies behind it.
  const float split = kFadeTop + 0.01f;
  std::vector<float> rows;
  for (int i = 0; i <= 16; ++i)
    rows.push_back(top - (1.0f + top) * std::pow(static_cast<float>(i) / 16, 1.3f));
  rows.push_back(split);
  std::sort(rows.begin(), rows.end(), std::greater<>());
  {
    // Above the fade the lit cloth, then the cel shade down the side away from the light beside it, each
    // on its own swatch, so that the shade is not drawn over the cloth. Each is cut into the triangles
    // whose inner edges are shortest, with the points its own outline needs (kept_points): rows across the
    // whole torso at every point either side needs would run inner edges across it, along which every
    // block is shaded once for each triangle on either side.
    // Over the shoulder the shade widens to a line from its top down to the middle of its side.
    const auto band = [&](float y) { return half(y) - 0.06f - 0.04f * smoothstep(-0.1f, -0.5f, y); };
    const Point middle{half(-0.4f) - 0.04f, -0.4f};
    const auto shade_edge = [&](float y) {
      return y > middle.y
                 ? std::min(band(y), middle.x + (band(top) - middle.x) * (y - middle.y) / (top - middle.y))
                 : band(y);
    };
    Polyline side, edge;
    for (const float y : rows)
      if (y >= split) side.push_back({half(y), y}), edge.push_back({shade_edge(y), y});
    const Polyline right = pick(side, kept_points(side, false)), line = pick(edge, kept_points(edge, false));
    Polyline lit_outline, shade_outline;
    for (const auto& q : right) lit_outline.push_back({-q.x, q.y});
    lit_outline.insert(lit_outline.end(), line.rbegin(), line.rend());
    shade_outline = line;
    shade_outline.insert(shade_outline.end(), right.rbegin(), right.rend());
    const Span span{top, split};
    Geometry lit = across_geometry(lit_outline, 0, span);
    const Geometry shade = across_geometry(shade_outline, 0, span);
    const auto offset = static_cast<std::uint16_t>(lit.a.size());
    for (std::size_t i = 0; i < shade.a.size(); ++i)
      lit.vertex({shade.positions[2 * i], shade.positions[2 * i + 1]}, shade.a[i], shade.b[i], 1);
    for (const auto i : shade.indices) lit.indices.push_back(static_cast<std::uint16_t>(i + offset));
    Part torso{&b.add(lit, {cloth, cloth_shade})};
    // Below the fade's top one colour, between the same points down each side as its soft rims.
    Polyline low;
    for (const float y : rows)
      if (y <= split) low.push_back({half(y), y});
    low = pick(low, kept_points(low, false));
    Polyline fading = low;
    for (auto it = low.rbegin(); it != low.rend(); ++it) fading.push_back({-it->x, it->y});
    const auto fade = b.flat(Group::body, p.clothes);
    torso.push_back(&b.add(across_geometry(fading, 0), fade));
    // The opaque pieces keep hard edges, so that they stay opaque and hide what lies behind them: their
    // sides and the cel shade's edge get soft rims of their own, in one mesh over them, the sides' fading
    // out below the hips with the rest.
    Geometry rims;
    auto rim = [&](const Polyline& along, float outward, std::uint8_t which, Span over) {
      auto normals = normals_of(along, false);
      const float sign = normals[normals.size() / 2].x * outward < 0 ? -1.0f : 1.0f;
      const float height = std::max(over.high - over.low, 1e-6f);
      std::vector<std::uint16_t> inner, outer;
      for (std::size_t i = 0; i < along.size(); ++i) {
        const float down = std::clamp((over.high - along[i].y) / height, 0.0f, 1.0f);
        inner.push_back(rims.vertex(along[i], kEdge, down, which));
        outer.push_back(rims.vertex(along[i] + normals[i] * (sign * kRim), kClear, down, which));
      }
      for (std::size_t i = 0; i + 1 < along.size(); ++i)
        rims.quad(inner[i], inner[i + 1], outer[i], outer[i + 1]);
    };
    Polyline left;
    for (const auto& q : right) left.push_back({-q.x, q.y});
    rim(left, -1, 0, span);
    rim(right, 1, 1, span);
    rim(line, -1, 1, span);
    // The top between the collar and the shoulders' corners shows where the hair is short: its rim, the lit
    // side's and the shade's, reaches out over the corners to meet the sides'.
    {
      const Point corner{right.front().x, top}, turn{line.front().x, top}, up{0, kRim};
      const Point out{kRim, 0};
      const auto l0 = rims.vertex({-corner.x, top}, kEdge, 0, 0), l1 = rims.vertex(turn, kEdge, 0, 0);
      const auto u0 = rims.vertex(Point{-corner.x, top} + up - out, kClear, 0, 0),
                 u1 = rims.vertex(turn + up, kClear, 0, 0);
      rims.quad(l0, l1, u0, u1);
      const auto r0 = rims.vertex(turn, kEdge, 0, 1), r1 = rims.vertex(corner, kEdge, 0, 1);
      const auto v0 = rims.vertex(turn + up, kClear, 0, 1), v1 = rims.vertex(corner + up + out, kClear, 0, 1);
      rims.quad(r0, r1, v0, v1);
    }
    Polyline low_left;
    for (const auto& q : low) low_left.push_back({-q.x, q.y});
    rim(low, 1, 2, span_of(fading));
    rim(low_left, -1, 2, span_of(fading));
    torso.push_back(&b.add(rims, {cloth, cloth_shade, fade}));
    body(torso);
    for (const float s : {-1.0f, 1.0f}) {
      Polyline edge;
      for (const float y : rows)
        if (y >= kFadeTop) edge.push_back({s * half(y), y});
      auto line = b.line(
          edge, [](float t) { return 0.011f * (1 - smoothstep(0.6f, 1.0f, t)); }, cloth_ink);
      body(line);
    }
  }
  (void)skin;
  (void)skin_shade;
}

void build_outfit(Builder& b, const Design& d) {
  const auto& p = d.palette;
  const float sw = d.shoulder_width;
  const auto fold = b.flat(Group::body, mix(p.clothes_shade, p.lash, 0.3f));
  const auto inner = b.swatch(Group::body, p.inner, mix(p.inner, p.clothes_shade, 0.3f));
  const auto inner_shade = b.flat(Group::body, mix(p.inner, p.clothes_shade, 0.45f));
  const auto accent = b.swatch(Group::body, p.accent, p.accent_shade);
  const auto accent_shade = b.flat(Group::body, p.accent_shade);
  const auto accent_ink = b.flat(Group::body, ink_of(p.accent_shade, p.lash));
  const auto metal = b.flat(Group::body, p.metal);
  const auto skin = b.swatch(Group::body, p.skin_shade, p.skin);
  switch (d.outfit) {
    case Outfit::sweater_scarf: {
      for (const float y : {-0.66f, -0.7f}) {  // the ribbing where the sweater gathers at the waist
        auto rib = b.line(arc({-sw * 0.86f, y}, {sw * 0.86f, y}, -0.012f, 24), taper(0.007f, 0.007f), fold);
        body(rib);
      }
      Polyline wrap = curve({-0.2f, -0.005f}, {0, 0.05f}, {0.2f, -0.005f}, 16);
      const Polyline under = curve({0.23f, -0.13f}, {0, -0.2f}, {-0.23f, -0.13f}, 16);
      wrap.insert(wrap.end(), under.begin(), under.end());
      auto scarf = b.outlined(wrap, {0, -0.07f}, accent, accent_ink, 0.008f);
      scarf.push_back(b.line(curve({-0.19f, -0.07f}, {0, -0.12f}, {0.19f, -0.07f}, 16), taper(0.006f, 0.006f),
                             accent_shade)
                          .front());
      body(scarf);
      const Polyline end = {{0.05f, -0.1f},   {0.15f, -0.1f},  {0.18f, -0.3f}, {0.175f, -0.5f},
                            {0.135f, -0.53f}, {0.095f, -0.5f}, {0.08f, -0.3f}};
      auto tail = b.outlined(end, {0.12f, -0.3f}, accent, accent_ink, 0.008f);
      tail.push_back(b.fill({{0.12f, -0.12f}, {0.15f, -0.11f}, {0.175f, -0.5f}, {0.14f, -0.52f}},
                            {0.145f, -0.3f}, accent_shade)
                         .front());
      for (int i = 0; i < 4; ++i) {
        const float x = 0.1f + 0.022f * static_cast<float>(i);
        tail.push_back(
            b.line({{x, -0.52f}, {x + 0.003f, -0.57f}}, taper(0.009f, 0.005f), accent_shade).front());
      }
      body(tail);
      swing(tail, cloth_swing, {0.1f, -0.1f}, 14, 0.45f);
      break;
    }
    case Outfit::cardigan_collar: {
      auto shirt = b.fill({{-0.11f, -0.04f}, {0.11f, -0.04f}, {0.0f, -0.42f}}, {0, -0.18f}, inner);
      body(shirt);
      for (const float s : {-1.0f, 1.0f}) {
        Polyline collar_outline = curve({0, -0.07f}, {s * 0.08f, 0.0f}, {s * 0.13f, -0.02f}, 8);
        collar_outline.push_back({s * 0.15f, -0.15f});
        auto collar = b.outlined(collar_outline, {s * 0.08f, -0.07f}, inner,
                                 b.flat(Group::body, mix(p.inner, p.lash, 0.5f)), 0.006f);
        body(collar);
        auto edge = b.line(arc({s * 0.02f, -0.42f}, {s * 0.1f, -0.98f}, 0), taper(0.012f, 0.012f), fold);
        body(edge);
      }
      auto tie =
          b.outlined({{-0.025f, -0.08f}, {0.025f, -0.08f}, {0.038f, -0.32f}, {0, -0.37f}, {-0.038f, -0.32f}},
                     {0, -0.2f}, b.swatch(Group::body, p.iris_bottom, p.iris_top), accent_ink, 0.006f);
      body(tie);
      swing(tie, cloth_swing, {0, -0.08f}, 12, 0.3f);
      for (int i = 0; i < 3; ++i) {
        const Point c{-0.075f, -0.5f - 0.1f * static_cast<float>(i)};
        auto button = b.fill(ellipse(c, 0.013f, 0.013f, 20), c, metal);
        body(button);
      }
      break;
    }
    case Outfit::hoodie: {
      auto pocket = b.outlined({{-0.24f, -0.56f}, {0.24f, -0.56f}, {0.3f, -0.8f}, {-0.3f, -0.8f}},
                               {0, -0.68f}, b.swatch(Group::body, p.clothes, p.clothes_shade),
                               b.flat(Group::body, mix(p.clothes_shade, p.lash, 0.35f)), 0.008f);
      body(pocket);
      for (const float s : {-1.0f, 1.0f}) {
        auto string = b.band(curve({s * 0.06f, -0.06f}, {s * 0.07f, -0.25f}, {s * 0.075f, -0.42f}, 12),
                             taper(0.013f, 0.011f), b.flat(Group::body, p.inner));
        const Point tip{s * 0.075f, -0.43f};
        string.push_back(b.fill(ellipse(tip, 0.012f, 0.022f, 20), tip, accent).front());
        body(string);
        swing(string, cloth_swing, {s * 0.06f, -0.06f}, 18, 0.38f);
      }
      break;
    }
    case Outfit::wrap_dress: {
      auto under = b.fill({{-0.1f, -0.04f}, {0.1f, -0.04f}, {0.02f, -0.36f}}, {0, -0.16f}, inner);
      body(under);
      auto lapel = b.band(curve({-0.11f, -0.04f}, {0.0f, -0.3f}, {0.12f, -0.5f}, 20), taper(0.034f, 0.03f),
                          b.swatch(Group::body, p.clothes_shade, p.clothes));
      lapel.push_back(
          b.line(curve({-0.095f, -0.04f}, {0.015f, -0.3f}, {0.135f, -0.5f}, 20), taper(0.006f, 0.006f), fold)
              .front());
      body(lapel);
      auto sash =
          b.outlined({{-sw * 0.86f, -0.5f}, {sw * 0.86f, -0.5f}, {sw * 0.85f, -0.61f}, {-sw * 0.85f, -0.61f}},
                     {0, -0.555f}, accent, accent_ink, 0.007f);
      body(sash);
      for (const float dx : {0.0f, 0.065f}) {
        auto end = b.outlined(
            {{0.12f + dx, -0.57f}, {0.175f + dx, -0.57f}, {0.19f + dx, -0.86f}, {0.135f + dx, -0.83f}},
            {0.155f + dx, -0.7f}, accent, accent_ink, 0.006f);
        body(end);
        swing(end, cloth_swing, {0.15f + dx, -0.57f}, 16, 0.4f);
      }
      auto knot = b.outlined(ellipse({0.16f, -0.555f}, 0.05f, 0.045f, 28), {0.16f, -0.555f}, metal,
                             accent_ink, 0.006f);
      body(knot);
      break;
    }
    case Outfit::jacket_open: {
      // The shirt between the lapels, its shaded side beside its lit side rather than over it, row by row
      // down to the fade, with a soft rim down both sides.
      Geometry shirt_rows;
      std::vector<std::uint16_t> previous;
      for (const float y : {-0.02f, -0.16f, -0.45f, kFadeTop, -0.87f, -1.0f}) {
        const float down = (-0.02f - y) / 0.98f;
        const float left = -0.12f - 0.03f * down, right = 0.12f + 0.03f * down;
        const float split = y > -0.16f ? 0.12f * (y + 0.16f) / 0.14f : 0.06f * (-0.16f - y) / 0.84f;
        const std::vector<std::uint16_t> row = {shirt_rows.vertex({left - kRim, y}, kClear, down, 0),
                                                shirt_rows.vertex({left, y}, kEdge, down, 0),
                                                shirt_rows.vertex({split, y}, kInside, down, 0),
                                                shirt_rows.vertex({split, y}, kInside, down, 1),
                                                shirt_rows.vertex({right, y}, kEdge, down, 1),
                                                shirt_rows.vertex({right + kRim, y}, kClear, down, 1)};
        if (!previous.empty())
          for (const std::size_t k : {0, 1, 3, 4})
            shirt_rows.quad(previous[k], previous[k + 1], row[k], row[k + 1]);
        previous = row;
      }
      auto shirt = Part{&b.add(shirt_rows, {inner, inner_shade})};
      body(shirt);
      auto open = b.fill({{-0.06f, -0.02f}, {0.06f, -0.02f}, {0, -0.15f}}, {0, -0.06f}, skin);
      body(open);
      for (const float s : {-1.0f, 1.0f}) {
        auto lapel =
            b.outlined({{s * 0.11f, -0.02f}, {s * 0.23f, -0.19f}, {s * 0.175f, -0.28f}, {s * 0.14f, -0.56f}},
                       {s * 0.16f, -0.2f}, b.swatch(Group::body, p.clothes_light, p.clothes), fold, 0.007f);
        body(lapel);
        auto edge = b.line(arc({s * 0.14f, -0.56f}, {s * 0.155f, -1.0f}, 0), taper(0.014f, 0.014f), fold);
        body(edge);
      }
      auto chain = b.line(arc({-0.07f, -0.02f}, {0.07f, -0.02f}, -0.14f, 20), taper(0.006f, 0.006f), metal);
      body(chain);
      swing(chain, cloth_swing, {0, -0.02f}, 8, 0.15f);
      auto pendant = b.outlined({{0, -0.15f}, {0.025f, -0.18f}, {0, -0.23f}, {-0.025f, -0.18f}}, {0, -0.185f},
                                accent, accent_ink, 0.005f);
      body(pendant);
      swing(pendant, cloth_swing, {0, -0.02f}, 10, 0.15f);
      break;
    }
  }
}

// The arms hang from the shoulders, bend at the elbows and bring the hands together in front, over the
// waist; the forearms and hands rock a little with the idle motion. The nearer arm can also be raised to
// wave (the first-week picture's pose), the same shapes moved to their raised places.
struct ArmPose {
  Point shoulder, elbow_pull, elbow, wrist_pull, wrist, hand;
  bool raised;
};

struct ArmShape {
  Geometry geometry;
  std::vector<Swatch> swatches;
};

std::vector<ArmShape> arm_shapes(const ArmPose& pose, float s, float sw, bool cuff, Swatch sleeve,
                                 Swatch sleeve_shade, Swatch skin, Swatch skin_shade, Swatch skin_ink) {
  std::vector<ArmShape> out;
  Polyline line = curve(pose.shoulder, pose.elbow_pull, pose.elbow, 4);
  const Polyline fore = curve(pose.elbow, pose.wrist_pull, pose.wrist, 5);
  line.insert(line.end(), fore.begin() + 1, fore.end());
  auto width = [](float t) { return 0.125f - 0.04f * t + 0.012f * std::sin(kPi * t * 2); };
  // The sleeve as one strip (`sleeve`, a lock's swatch): its lit side, the turn to its shaded underside and
  // its outline along both sides, soft past the edge, drawn by the swatch. The shoulder's end lies under the
  // torso's outline and the wrist's under the cuff or the hand.
  constexpr float kSoft = 0.008f;
  const auto normals = normals_of(line, false);
  Geometry sleeve_band;
  sleeve_band.strip = true;
  std::vector<Geometry::StripRow> across;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const float t = static_cast<float>(i) / static_cast<float>(line.size() - 1);
    const Point out = normals[i] * (s * (width(t) / 2 + kSoft));
    // Every row with its turn's point, so that the raised arm's sleeve has the resting one's.
    across.push_back({line[i] - out, line[i] + out, 0, 1, t, true});
  }
  // The shoulder's end across the arm's top would stand out past the torso's rounded shoulder above it,
  // a notch between the two in the outline: its outer corner is brought in onto the torso's edge, so that
  // the sleeve's side goes on from the shoulder's curve.
  {
    auto& top = across.front();
    const bool to_outer = std::fabs(top.to.x) > std::fabs(top.from.x);
    Point& outer = to_outer ? top.to : top.from;
    const Point inner = to_outer ? top.from : top.to;
    auto beyond = [&](Point q) { return std::fabs(q.x) > torso_half_width(sw, q.y); };
    if (beyond(outer) && !beyond(inner)) {
      float lo = 0, hi = 1;  // along from the inner corner: inside at lo, outside at hi
      for (int k = 0; k < 20; ++k) {
        const float mid = (lo + hi) / 2;
        (beyond(lerp(inner, outer, mid)) ? hi : lo) = mid;
      }
      outer = lerp(inner, outer, lo);
    }
  }
  const auto rows = sleeve_band.strip_rows(across, strip_turn(kSleeveShadeShare));
  for (std::size_t i = 1; i < rows.size(); ++i) sleeve_band.join(rows[i - 1], rows[i]);
  out.push_back({sleeve_band, {sleeve}});
  if (cuff) {
    const Point end = line.back();
    const Point along = normals.back() * 0.045f;
    out.push_back({band_geometry({end + Point{-along.y, along.x}, end - Point{-along.y, along.x}},
                                 taper(0.026f, 0.026f), false),
                   {sleeve_shade}});
  }
  // The hand: resting, a rounded palm with the fingers curled toward the middle and the thumb on top;
  // raised, an open palm with the fingers up.
  const Point hand = pose.hand;
  Polyline palm;
  for (int i = 0; i < 12; ++i) {
    const float a = 2 * kPi * static_cast<float>(i) / 12;
    if (pose.raised) {
      const float fingers = std::sin(a) > 0 ? 1.35f : 1.0f;
      palm.push_back({hand.x + 0.05f * std::cos(a), hand.y + 0.055f * std::sin(a) * fingers});
    } else {
      const float squash = std::sin(a) < 0 ? 0.8f : 1.0f;
      palm.push_back({hand.x + 0.068f * std::cos(a) * (1 - 0.15f * s * std::cos(a)),
                      hand.y + 0.05f * std::sin(a) * squash});
    }
  }
  out.push_back({fill_geometry(palm, hand, false, true), {skin}});
  out.push_back({line_geometry(palm, taper(0.008f, 0.008f), true), {skin_ink}});
  for (int f = 0; f < 3; ++f) {
    if (pose.raised) {
      const float x = hand.x - 0.022f + 0.022f * static_cast<float>(f);
      out.push_back(
          {line_geometry(curve({x, hand.y + 0.075f}, {x + 0.002f, hand.y + 0.05f}, {x, hand.y + 0.025f}, 3),
                         taper(0.004f, 0.006f)),
           {skin_ink}});
    } else {
      const float x = hand.x - s * (0.03f - 0.022f * static_cast<float>(f));
      out.push_back({line_geometry(curve({x, hand.y - 0.005f}, {x - s * 0.006f, hand.y - 0.03f},
                                         {x - s * 0.004f, hand.y - 0.046f}, 3),
                                   taper(0.006f, 0.004f)),
                     {skin_ink}});
    }
  }
  const Point thumb =
      pose.raised ? Point{hand.x - s * 0.05f, hand.y - 0.005f} : Point{hand.x + s * 0.035f, hand.y - 0.03f};
  out.push_back(
      {fill_geometry(ellipse(thumb, pose.raised ? 0.014f : 0.028f, pose.raised ? 0.03f : 0.012f, 12), thumb,
                     false, true),
       {skin_shade}});
  return out;
}

void build_arms(Builder& b, const Design& d) {
  const auto& p = d.palette;
  const float sw = d.shoulder_width;
  const auto sleeve = b.swatch(Group::body, p.clothes_light, p.clothes);
  const auto sleeve_shade = b.swatch(Group::body, p.clothes, p.clothes_shade);
  const auto ink = b.flat(Group::body, cloth_outline(p));
  const auto skin = b.swatch(Group::body, p.skin, mix(p.skin, p.skin_shade, 0.4f));
  const auto skin_shade = b.flat(Group::body, p.skin_shade);
  const auto skin_ink = b.flat(Group::body, ink_of(p.skin_shade, p.lash));
  const auto sleeve_strip = b.strip(sleeve, sleeve_shade, ink, kSleeveShadeShare);
  const bool cuff = d.outfit != Outfit::wrap_dress;
  for (const float s : {1.0f, -1.0f}) {  // the far arm first: the right hand lies over the left
    const ArmPose rest{{s * (sw - 0.06f), -0.16f},
                       {s * (sw + 0.03f), -0.3f},
                       {s * (sw + 0.015f), -0.5f},
                       {s * (sw - 0.02f), -0.64f},
                       {s * 0.1f, -0.67f},
                       {s * 0.05f, -0.69f},
                       false};
    const ArmPose wave{{s * (sw - 0.06f), -0.16f},
                       {s * (sw + 0.1f), -0.22f},
                       {s * (sw + 0.12f), -0.42f},
                       {s * (sw + 0.2f), -0.22f},
                       {s * (sw + 0.13f), 0.0f},
                       {s * (sw + 0.13f), 0.07f},
                       true};
    const auto shapes = arm_shapes(rest, s, sw, cuff, sleeve_strip, sleeve_shade, skin, skin_shade, skin_ink);
    const auto raised = arm_shapes(wave, s, sw, cuff, sleeve_strip, sleeve_shade, skin, skin_shade, skin_ink);
    Part arm;
    for (std::size_t i = 0; i < shapes.size(); ++i) {
      auto& mesh = b.add(shapes[i].geometry, shapes[i].swatches);
      if (s < 0) morph(mesh, arm_wave, raised[i].geometry.positions);
      arm.push_back(&mesh);
    }
    body(arm);
    // The forearm rocks about the elbow, the upper arm a little about the shoulder.
    const Point elbow = rest.elbow, shoulder = rest.shoulder;
    deform(arm, arm_swing, [=](float x, float y) {
      const float lower = smoothstep(elbow.y + 0.04f, elbow.y - 0.1f, y);
      const Point about = lower > 0 ? elbow : shoulder;
      const float a = s * (0.035f * lower + 0.01f * (1 - lower));
      return Point{-(y - about.y) * a, (x - about.x) * a};
    });
  }
}

void build_face(Builder& b, const Design& d) {
  const auto& p = d.palette;
  const Face& f = d.face;
  const float w = f.width;
  const FaceOutline shape{f};
  // Round the face, where the head turns, the hair's mass behind it shows (build_back_hair): the shaded
  // inside of the hair, with nothing of a lighter back of the head drawn between, which the crown, the
  // locks and the face hide at rest.
  const auto skin = b.swatch(Group::face, p.skin, mix(p.skin, p.skin_shade, 0.25f));
  const auto skin_shade = b.flat(Group::face, p.skin_shade);
  const auto skin_ink = b.flat(Group::face, ink_of(p.skin_shade, p.lash));
  // Ears, round or pointed, with the shade of their hollow.
  for (const float s : {-1.0f, 1.0f}) {
    const Point c{s * (shape.half_width(0.3f) - 0.01f), 0.3f};
    const float size = f.ear_size;
    Polyline ear;
    for (int i = 0; i < 16; ++i) {
      const float a = 2 * kPi * static_cast<float>(i) / 16;
      const float up = std::max(0.0f, std::sin(a)) * std::max(0.0f, std::cos(a) * s);
      const float point = f.ear_point * std::pow(up, 3.0f) * 0.09f;
      ear.push_back({c.x + s * (0.012f + 0.032f * std::cos(a) * s * s) * size + s * point * 0.9f,
                     c.y + (0.055f * std::sin(a)) * size + point});
    }
    auto part = b.outlined(ear, c, skin, skin_ink, 0.007f);
    part.push_back(b.line(curve({c.x + s * 0.03f * size, c.y + 0.03f * size}, {c.x + s * 0.01f, c.y},
                                {c.x + s * 0.02f * size, c.y - 0.03f * size}, 10),
                          taper(0.008f, 0.004f), skin_shade)
                       .front());
    head(part, 0.8f);
  }
  // The face, its soft outline and its cel shade: down the far side and under the fringe.
  const Polyline outline = shape.outline();
  // Above the fringe's cap's lower edge the cap covers the face, however far the turn, the nod and the
  // fringe's swing move it against the face.
  float cap_low = 0;
  for (const auto& t : fringe_of(d).tips) cap_low = std::max(cap_low, t.y + kCapBelowTips);
  const float covered_from = cap_low + parallax(kCapDepth, 1.0f) +
                             swing_reach({0, cap_low}, kFringeRoot, kCapSwing, kCapLength) + kHiddenSlack;
  auto face = b.across_below(outline, 8, covered_from, skin);
  head(face, 1.0f);
  {
    Polyline jaw;
    for (const auto& q : outline)
      if (q.y < FaceOutline::kCheekY + 0.06f) jaw.push_back(q);
    // The outline runs from one temple round the chin to the other.
    std::rotate(jaw.begin(), std::find_if(jaw.begin(), jaw.end(), [](Point q) { return q.x < 0; }),
                jaw.end());
    auto line = b.line(
        jaw, [](float t) { return 0.004f + 0.007f * std::sin(kPi * t); }, skin_ink);
    head(line, 1.0f);
    Polyline crescent;
    for (int i = 0; i <= 20; ++i) {
      const float y = 0.46f - (0.46f - f.chin_y - 0.04f) * static_cast<float>(i) / 20;
      crescent.push_back({shape.half_width(y) + 0.002f, y});
    }
    for (int i = 20; i >= 0; --i) {
      const float y = 0.46f - (0.46f - f.chin_y - 0.04f) * static_cast<float>(i) / 20;
      const float t = static_cast<float>(i) / 20;
      crescent.push_back({shape.half_width(y) - 0.045f * std::sin(kPi * t) * (0.6f + 0.4f * f.cheek), y});
    }
    auto shade = b.fill(crescent, {shape.half_width(0.25f) - 0.015f, 0.25f}, skin_shade, false);
    head(shade, 1.0f);
    // The fringe's shadow on the forehead.
    const auto fringe = fringe_of(d);
    Polyline under;
    const float side = w + 0.05f;
    for (const auto& t : fringe.tips) {
      const float x = std::clamp(t.x * side, -shape.half_width(t.y) + 0.01f, shape.half_width(t.y) - 0.01f);
      under.push_back({x, std::max(t.y - 0.035f, f.eye_y + f.eye_height + 0.06f)});
    }
    for (auto it = fringe.tips.rbegin(); it != fringe.tips.rend(); ++it) {
      const float x =
          std::clamp(it->x * side, -shape.half_width(0.62f) + 0.01f, shape.half_width(0.62f) - 0.01f);
      under.push_back({x, 0.66f});
    }
    auto shadow = b.fill(under, {0, 0.6f}, skin_shade, false);
    head(shadow, 1.05f);
  }

  // Cheeks that flush with joy, anger and embarrassment.
  const auto blush = b.flat(Group::face, p.blush, 0.5f);
  for (const float s : {-1.0f, 1.0f}) {
    const Point c{s * w * 0.6f, 0.2f + 0.01f * f.cheek};
    auto part = b.fill(ellipse(c, 0.064f, 0.026f, 12), c, blush);
    for (int i = 0; i < 3; ++i) {
      const float x = c.x - 0.03f + 0.03f * static_cast<float>(i);
      part.push_back(b.line({{x + 0.008f, c.y + 0.012f}, {x - 0.008f, c.y - 0.012f}}, taper(0.006f, 0.004f),
                            b.flat(Group::face, mix(p.blush, {200, 40, 60}, 0.3f), 0.6f))
                         .front());
    }
    grow_from(part, cheek, c);
    head(part, 1.2f);
  }
}

// The nose, drawn its own way for each face, wrinkling on one side with disgust.
void build_nose(Builder& b, const Design& d) {
  const auto& p = d.palette;
  const Face& f = d.face;
  const float y = f.mouth_y + (f.eye_y - f.mouth_y) * 0.36f;
  const auto shade = b.flat(Group::features, p.skin_shade);
  const auto ink = b.flat(Group::features, ink_of(p.skin_shade, p.lash));
  const auto light = b.flat(Group::features, mix(p.skin, {255, 255, 255}, 0.6f), 0.8f);
  Part nose;
  switch (f.nose) {
    case Nose::dot:
      nose = b.fill(ellipse({0.004f, y}, 0.009f, 0.007f, 16), {0.004f, y}, shade);
      break;
    case Nose::button:
      nose = b.line(curve({-0.014f, y + 0.002f}, {0.002f, y - 0.01f}, {0.016f, y + 0.004f}, 10),
                    taper(0.007f, 0.004f), ink);
      nose.push_back(
          b.fill(ellipse({-0.004f, y + 0.016f}, 0.006f, 0.005f, 12), {-0.004f, y + 0.016f}, light).front());
      break;
    case Nose::line:
      nose = b.line(curve({0.012f, y + 0.06f}, {0.016f, y + 0.02f}, {0.004f, y}, 10), taper(0.003f, 0.007f),
                    shade);
      nose.push_back(b.line(curve({0.004f, y}, {0.012f, y - 0.004f}, {0.018f, y + 0.002f}, 6),
                            taper(0.006f, 0.004f), ink)
                         .front());
      break;
    case Nose::bridge:
      nose = b.line(curve({0.022f, y + 0.1f}, {0.026f, y + 0.04f}, {0.014f, y + 0.004f}, 12),
                    taper(0.004f, 0.009f), shade);
      nose.push_back(b.line(curve({-0.018f, y + 0.002f}, {0.0f, y - 0.012f}, {0.02f, y + 0.002f}, 10),
                            taper(0.008f, 0.005f), ink)
                         .front());
      nose.push_back(
          b.fill({{0.016f, y + 0.004f}, {0.03f, y + 0.06f}, {0.036f, y + 0.01f}}, {0.026f, y + 0.02f}, shade)
              .front());
      break;
  }
  head(nose, 1.5f);
  deform(nose, mouth_sneer, shift(0.002f, 0.008f));
  // The wrinkles of a raised nose.
  for (int i = 0; i < 3; ++i) {
    const float yy = y + 0.035f + 0.014f * static_cast<float>(i);
    auto wrinkle = b.line(arc({0.004f, yy}, {0.03f, yy + 0.004f}, 0.004f, 6), taper(0.005f, 0.003f), shade);
    grow_from(wrinkle, mouth_sneer, {0.017f, yy});
    head(wrinkle, 1.5f);
  }
}

// The face's colour at height y, for the lids that lie on it.
Rgb skin_at(const Design& d, float y) {
  const float t = std::clamp((0.74f - y) / (0.74f - d.face.chin_y), 0.0f, 1.0f);
  return mix(d.palette.skin, mix(d.palette.skin, d.palette.skin_shade, 0.25f), t);
}

// Eyes: white, iris, pupil and lights between lids of skin that close over them, the lashes, the brows.
void build_eyes(Builder& b, const Design& d) {
  const auto& p = d.palette;
  const Face& f = d.face;
  const float ew = f.eye_width, eh = f.eye_height;
  const auto lash_colour = b.flat(Group::features, p.lash);
  const auto lower_lash = b.flat(Group::features, p.lash, 0.7f);
  const auto white = b.swatch(Group::features, mix({255, 255, 255}, p.iris_top, 0.12f), {255, 255, 255});
  const float rx = ew * f.iris, ry = std::max(eh * 0.8f, rx * 0.98f);
  const auto iris_swatch =
      b.iris(Group::features, mix(p.iris_top, {0, 0, 0}, 0.2f), p.iris_bottom, mix(p.iris_top, p.lash, 0.6f),
             mix(p.iris_top, {0, 0, 0}, 0.35f), mix(p.iris_top, {10, 10, 20}, 0.7f), ry / rx, kRim / rx);
  const auto brow_swatch = b.flat(Group::features, p.brow);
  const auto crease = b.flat(Group::features, p.skin_shade);
  const float eye_y = f.eye_y;
  for (const float s : {-1.0f, 1.0f}) {
    const std::uint32_t open = s < 0 ? eye_l_open : eye_r_open;
    const Point c{s * f.width * f.eye_apart, eye_y};
    // u runs from the inner corner (-1) to the outer one (1); x of u.
    auto x_of = [&](float u) { return c.x + s * u * ew; };
    auto round = [](float u) { return std::sqrt(std::max(0.0f, 1 - u * u)); };
    auto top = [&](float u) {
      return c.y + eh * 0.95f * round(u) * (1 + f.eye_peak * u * 0.6f) + f.eye_tilt * u;
    };
    auto bottom = [&](float u) {
      return c.y - eh * f.eye_lower * round(u) * (1 - 0.2f * f.eye_peak * u) + f.eye_tilt * u;
    };
    auto lid_line = [&](float u) { return top(u) - f.lid * 0.3f * eh * round(u); };
    auto closed = [&](float u) { return bottom(u) + 0.1f * eh * round(u); };
    auto smile = [&](float u) {
      return c.y - 0.15f * eh + 0.5f * eh * round(u * 0.95f) + f.eye_tilt * u * 0.5f;
    };
    const int n = 8;
    auto u_at = [&](int i, float reach) { return -reach * std::cos(kPi * static_cast<float>(i) / n); };

    Polyline eye;
    for (int i = 0; i <= n; ++i) eye.push_back({x_of(u_at(i, 1)), top(u_at(i, 1))});
    for (int i = n - 1; i >= 1; --i) eye.push_back({x_of(u_at(i, 1)), bottom(u_at(i, 1))});
    auto scale = [](Point centre, float sx, float sy) {
      return [=](float x, float y) { return Point{(x - centre.x) * (sx - 1), (y - centre.y) * (sy - 1)}; };
    };
    // The lids and the lash lines lie over the white's edge whatever the eye does, so it needs no soft rim.
    auto sclera = b.fill(eye, c, white, false);
    deform(sclera, eye_wide, scale(c, 1.06f, 1.22f));
    head(sclera, 1.3f);

    const Point ic{c.x, c.y - 0.04f * eh};
    // The iris with its shadow, ring, pupil and lights, one picture on a quad, turned round for the left
    // eye so that the lights fall on the same side of both.
    Geometry disc;
    disc.picture = true;
    const float hx = rx / kIrisDisc, hy = ry / kIrisDisc;
    const float near = s < 0 ? 1.0f : 0.0f, far = 1 - near;
    disc.quad(disc.vertex({ic.x - hx, ic.y + hy}, near, 0), disc.vertex({ic.x + hx, ic.y + hy}, far, 0),
              disc.vertex({ic.x - hx, ic.y - hy}, near, 1), disc.vertex({ic.x + hx, ic.y - hy}, far, 1));
    Part iris{&b.add(disc, iris_swatch)};
    deform(iris, eye_ball_x, shift(ew * 0.26f, 0));
    deform(iris, eye_ball_y, shift(0, eh * 0.2f));
    deform(iris, eye_wide, scale(ic, 0.9f, 0.9f));
    head(iris, 1.3f);

    // The lower lid: skin under the eye's lower edge, which a squint or a smile lifts.
    auto lower_band = [&](float lift) {
      Polyline out;
      for (int i = 0; i <= n; ++i) {
        const float u = u_at(i, 1.2f);
        const float uu = std::clamp(u, -1.0f, 1.0f);
        out.push_back({x_of(u), bottom(uu) + lift * eh * round(uu * 0.9f)});
      }
      for (int i = n; i >= 0; --i) {
        const float u = u_at(i, 1.2f);
        out.push_back({x_of(u), bottom(std::clamp(u, -1.0f, 1.0f)) - 0.5f * eh});
      }
      return out;
    };
    const Point low_c{c.x, bottom(0) - 0.25f * eh};
    const auto low_skin = b.swatch(Group::features, skin_at(d, bottom(0)), skin_at(d, bottom(0) - 0.5f * eh));
    auto& lower = b.add(fill_geometry(lower_band(0), low_c, false, true), low_skin);
    morph(lower, eye_squint, fill_geometry(lower_band(0.42f), low_c, false, true).positions);
    deform(lower, eye_smile, [&](float, float y) {
      return Point{0, y > bottom(0) - 0.4f * eh ? 0.12f * eh : 0.0f};
    });
    deform(lower, eye_wide, [&](float, float y) {
      return Point{0, y > bottom(0) - 0.4f * eh ? -0.12f * eh : 0.0f};
    });
    head(Part{&lower}, 1.3f);
    Polyline lower_line;
    for (int i = 2; i <= n - 1; ++i) lower_line.push_back({x_of(u_at(i, 1)), bottom(u_at(i, 1)) - 0.004f});
    auto lashes_low = b.line(
        lower_line, [](float t) { return 0.004f + 0.004f * t; }, lower_lash);
    deform(lashes_low, eye_squint, [&](float x, float) {
      const float u = std::clamp((x - c.x) / ew * s, -1.0f, 1.0f);
      return Point{0, 0.42f * eh * round(u * 0.9f)};
    });
    deform(lashes_low, eye_smile, [&](float x, float) {
      const float u = std::clamp((x - c.x) / ew * s, -1.0f, 1.0f);
      return Point{0, 0.3f * eh * (1 - u * u)};
    });
    deform(lashes_low, eye_wide, shift(0, -0.12f * eh));
    head(lashes_low, 1.3f);

    // The upper lid: skin from above the eye down to its edge, drawn closed and opened by the eye's
    // parameter.
    auto upper_band = [&](const std::function<float(float)>& edge) {
      Polyline out;
      for (int i = 0; i <= n; ++i) {
        const float u = u_at(i, 1.15f);
        out.push_back({x_of(u), edge(std::clamp(u, -1.0f, 1.0f))});
      }
      for (int i = n; i >= 0; --i) {
        const float u = u_at(i, 1.15f);
        out.push_back({x_of(u), top(std::clamp(u, -1.0f, 1.0f)) + 0.6f * eh});
      }
      return out;
    };
    const Point up_c{c.x, top(0) + 0.3f * eh};
    const auto up_skin = b.swatch(Group::features, skin_at(d, top(0) + 0.6f * eh), skin_at(d, c.y));
    auto& upper = b.add(fill_geometry(upper_band(closed), up_c, false, true), up_skin);
    morph(upper, open, fill_geometry(upper_band(lid_line), up_c, false, true).positions);
    morph(upper, eye_squint,
          fill_geometry(upper_band([&](float u) { return closed(u) + (lid_line(u) - closed(u)) * 0.82f; }),
                        up_c, false, true)
              .positions);
    relative_to(upper, eye_squint, open);
    deform(upper, eye_wide, [&](float, float y) {
      return Point{0, y < top(0) + 0.3f * eh ? 0.22f * eh : 0.0f};
    });
    head(Part{&upper}, 1.3f);
    // A crease above the open lid.
    auto fold = b.line(
        curve({x_of(-0.6f), top(-0.6f) + 0.28f * eh}, {x_of(0.1f), top(0) + 0.42f * eh},
              {x_of(0.95f), top(0.95f) + 0.2f * eh}, 5),
        [](float t) { return 0.003f + 0.004f * std::sin(kPi * t); }, crease);
    deform(fold, eye_wide, shift(0, 0.2f * eh));
    head(fold, 1.3f);

    // The upper lash line follows the lid: closed a soft curve, with a smile an arch, and thicker toward
    // the outer corner, where it flicks out.
    const float thick = 0.012f * f.lash + 0.006f * eh / 0.08f;
    auto lash_line = [&](const std::function<float(float)>& edge) {
      Polyline out;
      for (int i = 0; i <= n; ++i) {
        const float u = -1.02f + 2.0f * static_cast<float>(i) / n;
        out.push_back({x_of(u), edge(std::clamp(u, -1.0f, 1.0f)) + 0.004f});
      }
      out.push_back({x_of(1.16f), edge(0.96f) + 0.016f * f.lash + 0.004f});
      return out;
    };
    auto lash_width = [=](float t) { return t > 0.96f ? thick * 0.3f : thick * (0.45f + 0.8f * t); };
    auto& lash = b.add(band_geometry(lash_line(closed), lash_width), lash_colour);
    morph(lash, open, band_geometry(lash_line(lid_line), lash_width).positions);
    morph(lash, eye_smile, band_geometry(lash_line(smile), lash_width).positions);
    morph(lash, eye_squint,
          band_geometry(lash_line([&](float u) { return closed(u) + (lid_line(u) - closed(u)) * 0.82f; }),
                        lash_width)
              .positions);
    relative_to(lash, eye_squint, open);
    deform(lash, eye_wide, shift(0, 0.22f * eh));
    head(Part{&lash}, 1.3f);

    // Tears well up under the eye and run down the cheek.
    const Point tear_top{c.x + s * 0.5f * ew, bottom(0.5f) - 0.01f};
    auto drop_part = b.fill(drop({tear_top.x, tear_top.y - 0.03f}, 0.022f), {tear_top.x, tear_top.y - 0.06f},
                            b.swatch(Group::features, {220, 240, 255}, {120, 180, 250}, 0.85f));
    grow_from(drop_part, tear, tear_top);
    head(drop_part, 1.3f);

    // The eyebrow: up and down, its inner end raised (worry) or lowered (anger), drawn in and down when knit.
    const std::uint32_t brow_y = s < 0 ? brow_l_y : brow_r_y;
    const std::uint32_t brow_angle = s < 0 ? brow_l_angle : brow_r_angle;
    const Point bc{c.x + s * 0.1f * ew, top(0) + 0.032f + 0.35f * eh + f.brow_lift};
    const Point inner_end{bc.x - s * 0.95f * ew, bc.y - 0.006f};
    const Point outer_end{bc.x + s * 1.05f * ew * f.brow_length, bc.y - 0.02f + f.brow_slant};
    auto brow = b.band(
        curve(inner_end, lerp(inner_end, outer_end, 0.45f) + Point{0, 2 * f.brow_arch}, outer_end, 8),
        [&](float t) {
          return f.brow_thickness * (1.0f - 0.6f * t) *
                 (0.8f + 0.5f * std::sin(kPi * std::min(1.0f, t * 1.6f)));
        },
        brow_swatch);
    deform(brow, brow_y, shift(0, 0.03f));
    deform(brow, brow_angle, rotation(bc, -s * 0.34f));
    deform(brow, brow_in, [=](float x, float) {
      const float near = std::clamp(1 - (x - inner_end.x) * s / (2 * ew), 0.0f, 1.0f);
      return Point{-s * 0.02f * near, -0.014f * near};
    });
    head(brow, 1.25f);
  }
  // The frown between knit brows.
  for (const float s : {-1.0f, 1.0f}) {
    const float x = s * 0.018f;
    const float y = eye_y + eh + 0.07f;
    auto line = b.line(curve({x, y + 0.03f}, {x + s * 0.006f, y + 0.012f}, {x, y - 0.006f}, 8),
                       taper(0.004f, 0.006f), crease);
    grow_from(line, brow_in, {x, y + 0.01f});
    head(line, 1.25f);
  }
}

// The mouth in one state of its four parameters: the lips' line at rest opens into its inside, with teeth
// and tongue; its form raises or lowers the corners, a sneer lifts the upper lip on one side, tension
// stretches it wide and bares the teeth.
struct MouthState {
  float open = 0, form = 0, sneer = 0, tense = 0;
};

struct MouthShape {
  const Face& f;
  MouthState m;
  float width() const { return f.mouth_width * (1 + 0.28f * m.tense + 0.08f * m.form - 0.1f * m.open); }
  float x(float u) const { return u * width(); }
  float upper(float u) const {
    return f.mouth_y + 0.0015f - 0.004f * u * u + f.mouth_curve * 0.012f * u * u +
           m.form * (0.024f * u * u - 0.008f) + m.open * 0.008f * (1 - u * u) +
           m.sneer * 0.024f * smoothstep(-0.3f, 0.7f, u) * (1 - 0.6f * u * u) +
           m.tense * (0.006f - 0.01f * u * u);
  }
  float lower(float u) const {
    return f.mouth_y - 0.0015f - 0.004f * u * u + f.mouth_curve * 0.012f * u * u +
           m.form * (0.7f * (0.024f * u * u - 0.008f)) - m.open * 0.085f * std::pow(1 - u * u, 0.8f) -
           m.tense * 0.028f * std::pow(std::max(0.0f, 1 - u * u * u * u), 0.5f) - m.tense * 0.01f * u * u;
  }
};

void build_mouth(Builder& b, const Design& d) {
  const auto& p = d.palette;
  const Face& f = d.face;
  const int n = 8;
  auto u_at = [](int i, float reach) { return -reach * std::cos(kPi * static_cast<float>(i) / n); };
  auto inside = [&](const MouthState& state) {
    const MouthShape m{f, state};
    Polyline out;
    for (int i = 0; i <= n; ++i) out.push_back({m.x(u_at(i, 1)), m.upper(u_at(i, 1))});
    for (int i = n - 1; i >= 1; --i) out.push_back({m.x(u_at(i, 1)), m.lower(u_at(i, 1))});
    return fill_geometry(out, {0, (m.upper(0) + m.lower(0)) / 2}, true, true);
  };
  // The teeth hang from the upper lip as far as the mouth is open; the lower ones show when it is bared.
  auto teeth = [&](const MouthState& state, bool top) {
    const MouthShape m{f, state};
    const float reach = top ? 0.78f : 0.6f;
    Polyline out;
    for (int i = 0; i <= n; ++i) {
      const float u = u_at(i, reach);
      out.push_back({m.x(u), top ? m.upper(u) : m.lower(u)});
    }
    for (int i = n; i >= 0; --i) {
      const float u = u_at(i, reach);
      const float gap = m.upper(u) - m.lower(u);
      const float h = top ? 0.016f * state.open + 0.9f * state.sneer * 0.024f * smoothstep(-0.3f, 0.7f, u) +
                                0.014f * state.tense
                          : 0.012f * state.tense;
      const float reach_y =
          std::min(h, gap * 0.9f) * std::sqrt(std::max(0.0f, 1 - (u / reach) * (u / reach) * 0.7f));
      out.push_back({m.x(u), top ? m.upper(u) - reach_y : m.lower(u) + reach_y});
    }
    // No rim: a rim would show round the teeth while they lie flat against the closed lips.
    return fill_geometry(out, {0, top ? m.upper(0) - 0.001f : m.lower(0) + 0.001f}, false, true);
  };
  auto tongue = [&](const MouthState& state) {
    const MouthShape m{f, state};
    Polyline out;
    for (int i = 0; i <= n; ++i) {
      const float u = u_at(i, 0.55f);
      out.push_back({m.x(u), m.lower(u)});
    }
    for (int i = n; i >= 0; --i) {
      const float u = u_at(i, 0.55f);
      const float gap = m.upper(u) - m.lower(u);
      out.push_back({m.x(u), m.lower(u) + std::min(0.034f * state.open + 0.001f, gap * 0.55f) *
                                              std::sqrt(std::max(0.0f, 1 - (u / 0.55f) * (u / 0.55f)))});
    }
    return fill_geometry(out, {0, m.lower(0) + 0.0005f}, false, true);
  };
  auto lip_line = [&](const MouthState& state) {
    const MouthShape m{f, state};
    Polyline out;
    for (int i = 0; i <= n; ++i)
      out.push_back({m.x(u_at(i, 1.06f)), m.upper(std::clamp(u_at(i, 1.06f), -1.0f, 1.0f))});
    return line_geometry(out, [](float t) { return 0.003f + 0.0055f * std::sin(kPi * t); });
  };
  auto lower_lip = [&](const MouthState& state) {
    const MouthShape m{f, state};
    Polyline out;
    for (int i = 0; i <= 10; ++i) {
      const float u = -0.45f + 0.9f * static_cast<float>(i) / 10;
      out.push_back({m.x(u), m.lower(u) - 0.016f - 0.004f * (1 - 4 * u * u)});
    }
    return line_geometry(out, [](float t) { return 0.004f + 0.006f * std::sin(kPi * t); });
  };
  struct Layer {
    std::function<Geometry(const MouthState&)> shape;
    Swatch swatch;
  };
  const std::vector<Layer> layers = {
      {inside, b.swatch(Group::features, mix(p.lash, {110, 24, 40}, 0.6f), {160, 56, 68})},
      {tongue, b.swatch(Group::features, {236, 118, 128}, {198, 78, 94})},
      {[&](const MouthState& s) { return teeth(s, true); },
       b.swatch(Group::features, {255, 255, 255}, {228, 228, 236})},
      {[&](const MouthState& s) { return teeth(s, false); },
       b.swatch(Group::features, {236, 236, 242}, {255, 255, 255})},
      {lip_line, b.flat(Group::features, mix(p.lash, {130, 40, 50}, 0.35f))},
      {lower_lip, b.flat(Group::features, p.skin_shade, std::clamp(f.lip, 0.0f, 1.0f) * 0.8f + 0.01f)},
  };
  for (const auto& layer : layers) {
    auto& mesh = b.add(layer.shape({}), layer.swatch);
    morph(mesh, mouth_open, layer.shape({.open = 1}).positions);
    morph(mesh, mouth_form, layer.shape({.form = 1}).positions);
    morph(mesh, mouth_sneer, layer.shape({.sneer = 1}).positions);
    morph(mesh, mouth_tense, layer.shape({.tense = 1}).positions);
    head(Part{&mesh}, 1.4f);
  }
}

void build_front_hair(Builder& b, const Design& d) {
  const auto& p = d.palette;
  const float w = d.face.width;
  const auto s = hair_swatches(b, Group::front);
  // Side locks in front of the ears; where a side has two, they lie side by side in one layer.
  for (const float side : {-1.0f, 1.0f}) {
    struct SideLock {
      Point root, tip;
      float bend, width;
    };
    std::vector<SideLock> locks;
    auto side_lock = [&](Point root, Point tip, float bend, float width) {
      locks.push_back({{side * root.x, root.y}, {side * tip.x, tip.y}, side * bend, width});
    };
    switch (d.hair) {
      case HairStyle::long_straight:
        side_lock({w + 0.02f, 0.62f}, {w + 0.1f, -0.3f}, -0.03f, 0.11f);
        side_lock({w - 0.02f, 0.6f}, {w + 0.01f, -0.12f}, 0.02f, 0.09f);
        break;
      case HairStyle::bob:
        side_lock({w + 0.0f, 0.6f}, {w + 0.0f, 0.06f}, -0.05f, 0.11f);
        side_lock({w - 0.03f, 0.6f}, {w - 0.045f, 0.12f}, 0.02f, 0.09f);
        break;
      case HairStyle::twin_tails:
        side_lock({w - 0.02f, 0.6f}, {w - 0.01f, 0.18f}, 0.02f, 0.07f);
        break;
      case HairStyle::very_long_braid:
        if (side < 0) {
          side_lock({w + 0.02f, 0.62f}, {w + 0.08f, -0.1f}, -0.02f, 0.1f);
          side_lock({w - 0.02f, 0.6f}, {w + 0.0f, 0.02f}, 0.02f, 0.08f);
        }
        break;
      case HairStyle::short_spiky:
        side_lock({w - 0.01f, 0.58f}, {w - 0.02f, 0.26f}, 0.01f, 0.06f);
        break;
    }
    if (locks.empty()) continue;
    // From left to right across the figure.
    std::sort(locks.begin(), locks.end(),
              [](const SideLock& a, const SideLock& c) { return a.root.x < c.root.x; });
    Part l;
    if (locks.size() == 1) {
      l = lock(b, locks[0].root, locks[0].tip, locks[0].bend, locks[0].width, s.light, s.shade, s.ink);
    } else {
      std::vector<Strand> strands;
      for (const auto& k : locks) strands.push_back(side_strand(k.root, k.tip, k.bend, k.width, s.light));
      l = lock_sheet(b, strands, s);
    }
    head(l, 1.05f);
    // As the longest of them swings.
    const auto longest = std::max_element(
        locks.begin(), locks.end(),
        [](const SideLock& a, const SideLock& c) { return a.root.y - a.tip.y < c.root.y - c.tip.y; });
    swing(l, hair_side, longest->root, 18, longest->root.y - longest->tip.y);
  }
  if (d.hair == HairStyle::very_long_braid) {
    // The braid over the right shoulder, in front of the body: lobes that narrow toward a tie.
    const Point root{w - 0.01f, 0.38f};
    const Polyline line = curve(root, {w + 0.1f, 0.0f}, {w + 0.06f, -0.56f}, 16);
    Part braid;
    for (int i = 0; i < 15; ++i) {
      const float t = static_cast<float>(i) / 14;
      const Point at = line[static_cast<std::size_t>(std::lround(t * 16))] +
                       Point{((i % 2) != 0 ? 0.012f : -0.012f) * (1 - 0.5f * t), 0};
      const float size = 0.1f - 0.04f * t;
      const float lean = (i % 2) != 0 ? 0.7f : -0.7f;
      Polyline lobe;
      for (int k = 0; k < 14; ++k) {
        const float a = 2 * kPi * static_cast<float>(k) / 14;
        const float x = size * 0.58f * std::cos(a),
                    y = size * 0.3f * std::sin(a) * (std::cos(a) * lean > 0 ? 1.25f : 0.9f);
        lobe.push_back(
            {at.x + x * std::cos(lean) - y * std::sin(lean), at.y + x * std::sin(lean) + y * std::cos(lean)});
      }
      auto part = b.outlined(lobe, at, (i % 2) != 0 ? s.mid : s.light, s.ink, 0.007f);
      part.push_back(b.line(arc({at.x - size * 0.4f, at.y + lean * 0.02f},
                                {at.x + size * 0.4f, at.y - lean * 0.02f}, -0.006f, 6),
                            taper(0.005f, 0.005f), s.shade)
                         .front());
      braid.insert(braid.end(), part.begin(), part.end());
    }
    const Point end = line.back();
    auto tassel = lock(b, end, {end.x + 0.015f, end.y - 0.16f}, 0.01f, 0.06f, s.mid, s.shade, s.ink);
    braid.insert(braid.end(), tassel.begin(), tassel.end());
    auto tie =
        b.outlined(ellipse(end, 0.032f, 0.02f, 24), end, b.swatch(Group::front, p.accent, p.accent_shade),
                   b.flat(Group::front, ink_of(p.accent_shade, p.lash)), 0.005f);
    braid.insert(braid.end(), tie.begin(), tie.end());
    head(braid, 0.9f);
    swing(braid, hair_side, root, 12, 1.0f);
  }
  // The fringe: locks side by side over the top of the head, from the crown down to their tips above the
  // brows, in one layer (fringe_sheet).
  const auto fringe = fringe_of(d);
  const float side = w + 0.05f;
  Polyline crown;
  for (int i = 0; i <= 16; ++i) {
    const float a = kPi * static_cast<float>(i) / 16;
    crown.push_back({side * std::cos(a), 0.5f + 0.4f * std::sin(a)});
  }
  auto cap_part = fringe_sheet(b, fringe, side, s);
  cap_part.push_back(b.line(
                          crown, [](float t) { return 0.004f + 0.008f * std::sin(kPi * t); }, s.ink)
                         .front());
  head(cap_part, kCapDepth);
  swing(cap_part, hair_front, kFringeRoot, kCapSwing, kCapLength);
  if (d.hair == HairStyle::short_spiky) {
    for (const float x : {-0.7f, -0.35f, 0.05f, 0.4f, 0.72f}) {
      auto l =
          lock(b, {x * side * 0.7f, 0.72f}, {x * side * 1.05f + 0.03f, 0.96f + 0.03f * (1 - std::fabs(x))},
               0.02f, 0.11f, s.light, s.shade, s.ink);
      head(l, 1.15f);
      swing(l, hair_front, {0, 0.9f}, 6, 0.3f);
    }
  }
  // Where the hair catches the light: a broken ring across the crown.
  const auto shine = b.flat(Group::front, mix(p.hair_light, {255, 255, 255}, 0.5f), 0.7f);
  for (int i = 0; i < 4; ++i) {
    const float a0 = kPi * (0.22f + 0.145f * static_cast<float>(i)), a1 = a0 + kPi * 0.11f;
    Polyline dash;
    for (int k = 0; k <= 3; ++k) {
      const float a = a0 + (a1 - a0) * static_cast<float>(k) / 3;
      const float dip = 0.01f * static_cast<float>(i % 2);
      dash.push_back({side * 0.84f * std::cos(a), 0.5f + 0.31f * std::sin(a) - dip});
    }
    auto part = b.band(
        dash, [](float t) { return 0.012f * std::pow(std::max(0.0f, std::sin(kPi * t)), 0.8f) + 0.001f; },
        shine);
    head(part, 1.15f);
    swing(part, hair_front, {0, 0.9f}, 10, 0.4f);
  }

  const auto metal = b.flat(Group::front, p.metal);
  const auto accent = b.swatch(Group::front, p.accent, p.accent_shade);
  const auto accent_ink = b.flat(Group::front, ink_of(p.accent_shade, p.lash));
  const Face& f = d.face;
  switch (d.accessory) {
    case Accessory::none:
      break;
    case Accessory::glasses: {
      Part glasses;
      for (const float s2 : {-1.0f, 1.0f}) {
        const Point c{s2 * w * f.eye_apart, f.eye_y + 0.005f};
        glasses.push_back(b.fill(ellipse(c, f.eye_width * 1.45f, f.eye_height * 1.45f + 0.012f, 48), c,
                                 b.flat(Group::front, {220, 236, 255}, 0.12f))
                              .front());
        glasses.push_back(b.line(ellipse(c, f.eye_width * 1.45f, f.eye_height * 1.45f + 0.012f, 48),
                                 taper(0.012f, 0.012f), metal, true)
                              .front());
        glasses.push_back(b.line(arc({c.x - f.eye_width * 0.6f, c.y + f.eye_height * 0.9f},
                                     {c.x - f.eye_width * 0.1f, c.y + f.eye_height * 1.2f}, 0.004f, 6),
                                 taper(0.006f, 0.006f), b.flat(Group::front, {255, 255, 255}, 0.7f))
                              .front());
      }
      glasses.push_back(b.line(arc({-w * f.eye_apart + f.eye_width * 1.45f, f.eye_y + 0.02f},
                                   {w * f.eye_apart - f.eye_width * 1.45f, f.eye_y + 0.02f}, 0.012f, 8),
                               taper(0.009f, 0.009f), metal)
                            .front());
      head(glasses, 1.35f);
      break;
    }
    case Accessory::ribbons:
      for (const float s2 : {-1.0f, 1.0f}) {
        const Point c{s2 * (w + 0.05f), 0.7f};
        Part ribbon;
        for (const float wing : {-1.0f, 1.0f}) {
          const Polyline loop =
              curve(c, {c.x + wing * 0.1f, c.y + 0.12f}, {c.x + wing * 0.12f, c.y - 0.06f}, c, 20);
          auto part = b.outlined(loop, {c.x + wing * 0.07f, c.y + 0.01f}, accent, accent_ink, 0.006f);
          ribbon.insert(ribbon.end(), part.begin(), part.end());
        }
        // Each tail starts from a short top under the knot rather than from its centre, where its two
        // sides met at an angle so sharp that the line along them, its corners kept short, thinned to
        // nothing and bared the fill's hard edge down both.
        for (const float tail : {-1.0f, 1.0f}) {
          auto part = b.outlined({{c.x - tail * 0.004f, c.y},
                                  {c.x + tail * 0.012f, c.y},
                                  {c.x + tail * 0.05f, c.y - 0.12f},
                                  {c.x + tail * 0.025f, c.y - 0.11f},
                                  {c.x + tail * 0.015f, c.y - 0.13f}},
                                 {c.x + tail * 0.025f, c.y - 0.08f}, accent, accent_ink, 0.006f);
          ribbon.insert(ribbon.end(), part.begin(), part.end());
        }
        auto knot = b.outlined(ellipse(c, 0.024f, 0.026f, 20), c, b.flat(Group::front, p.accent_shade),
                               accent_ink, 0.005f);
        ribbon.insert(ribbon.end(), knot.begin(), knot.end());
        head(ribbon, 0.9f);
        swing(ribbon, hair_back, c, 6, 0.12f);
      }
      break;
    case Accessory::flower: {
      const Point c{-(w + 0.02f), 0.62f};
      auto petals =
          b.outlined(flower(c, 0.07f, 5), c, b.swatch(Group::front, {252, 240, 248}, {236, 164, 206}),
                     b.flat(Group::front, {190, 110, 150}), 0.006f);
      auto heart = b.fill(ellipse(c, 0.019f, 0.019f, 20), c, metal);
      petals.insert(petals.end(), heart.begin(), heart.end());
      head(petals, 1.0f);
      break;
    }
    case Accessory::earrings:
      for (const float s2 : {-1.0f, 1.0f}) {
        const Point c{s2 * (FaceOutline{f}.half_width(0.26f) + 0.02f), 0.25f};
        auto stud = b.fill(ellipse(c, 0.012f, 0.012f, 16), c, metal);
        head(stud, 0.85f);
        auto hoop =
            b.line(ellipse({c.x, c.y - 0.03f}, 0.02f, 0.026f, 28), taper(0.007f, 0.007f), metal, true);
        head(hoop, 0.85f);
        swing(hoop, hair_side, c, 20, 0.06f);
      }
      break;
  }
}

void build_effects(Builder& b, const Design& d) {
  const float w = d.face.width;
  // An anger mark on the forehead.
  {
    const Point c{w * 0.62f, 0.7f};
    Polyline mark;
    for (int i = 0; i < 24; ++i) {
      const float a = 2 * kPi * static_cast<float>(i) / 24 + kPi / 8;
      const float r = 0.022f + 0.038f * std::pow(std::fabs(std::cos(a * 2)), 3.0f);
      mark.push_back({c.x + r * std::cos(a), c.y + r * std::sin(a)});
    }
    auto part = b.fill(mark, c, b.swatch(Group::effects, {255, 90, 80}, {200, 30, 40}));
    grow_from(part, anger_mark, c);
    head(part, 1.2f);
  }
  // A drop of sweat at the temple.
  {
    const Point tip{-(w + 0.03f), 0.56f};
    auto part = b.fill(drop(tip, 0.03f), {tip.x, tip.y - 0.035f},
                       b.swatch(Group::effects, {230, 246, 255}, {130, 190, 250}, 0.9f));
    grow_from(part, sweat, tip);
    head(part, 1.1f);
  }
  // Gloom lines down the forehead.
  for (int i = 0; i < 4; ++i) {
    const float x = -0.15f + 0.1f * static_cast<float>(i);
    auto part = b.line({{x, 0.74f}, {x, 0.66f}, {x, 0.58f}}, taper(0.012f, 0.006f),
                       b.flat(Group::effects, {90, 70, 160}, 0.5f));
    grow_from(part, gloom, {x, 0.74f});
    head(part, 1.2f);
  }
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

json::Value motion_curve(const char* id, const std::vector<std::pair<double, double>>& points) {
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
      motion_curve("ParamAngleX", {{0, 0}, {0.8, 14}, {2.6, 14}, {3.2, -10}, {5.2, -10}, {6.2, 0}, {9, 0}}));
  curves.push_back(motion_curve("ParamAngleY", {{0, 0}, {1.5, 4}, {3.2, -3}, {5.2, 2}, {9, 0}}));
  curves.push_back(
      motion_curve("ParamAngleZ", {{0, 0}, {0.8, 6}, {2.6, 6}, {3.2, -5}, {5.2, -5}, {6.2, 0}, {9, 0}}));
  curves.push_back(motion_curve("ParamBodyAngleX", {{0, 0}, {1.0, 4}, {3.4, -4}, {6.4, 0}, {9, 0}}));
  curves.push_back(motion_curve(
      "ParamEyeBallX", {{0, 0}, {0.6, 0.7}, {2.6, 0.7}, {3.0, -0.6}, {5.2, -0.6}, {6.0, 0}, {9, 0}}));
  curves.push_back(
      motion_curve("ParamArmSwing", {{0, 0}, {1.4, 0.6}, {3.3, -0.5}, {5.4, 0.7}, {7.4, -0.3}, {9, 0}}));
  curves.push_back(motion_curve("ParamEyeLOpen", blink));
  curves.push_back(motion_curve("ParamEyeROpen", blink));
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
      // anger: brows drawn down and in, narrowed eyes, a tight mouth baring the teeth, the head lowered,
      // a flush and the mark as an accent
      {{"ParamBrowLAngle", -1, "Add"},
       {"ParamBrowRAngle", -1, "Add"},
       {"ParamBrowLY", -0.55, "Add"},
       {"ParamBrowRY", -0.55, "Add"},
       {"ParamBrowIn", 1, "Overwrite"},
       {"ParamEyeLOpen", 0.85, "Multiply"},
       {"ParamEyeROpen", 0.85, "Multiply"},
       {"ParamEyeSquint", 0.55, "Overwrite"},
       {"ParamMouthForm", -0.8, "Add"},
       {"ParamMouthTense", 0.75, "Overwrite"},
       {"ParamMouthOpenY", 0.12, "Add"},
       {"ParamAngerMark", 1, "Overwrite"},
       {"ParamCheek", 0.3, "Overwrite"},
       {"ParamAngleY", -7, "Add"}},
      // disgust: the upper lip raised on one side and the nose wrinkled, that side's brow down and its eye
      // squeezed, the head drawn back and turned away
      {{"ParamBrowLY", 0.2, "Add"},
       {"ParamBrowRY", -0.6, "Add"},
       {"ParamBrowLAngle", -0.2, "Add"},
       {"ParamBrowRAngle", -0.9, "Add"},
       {"ParamBrowIn", 0.4, "Overwrite"},
       {"ParamEyeLOpen", 0.8, "Multiply"},
       {"ParamEyeROpen", 0.6, "Multiply"},
       {"ParamEyeSquint", 0.6, "Overwrite"},
       {"ParamMouthSneer", 1, "Overwrite"},
       {"ParamMouthForm", -0.6, "Add"},
       {"ParamAngleZ", -6, "Add"},
       {"ParamAngleX", -12, "Add"},
       {"ParamAngleY", 4, "Add"},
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
      // fear: brows up and drawn together, eyes wide with small pupils glancing away, the mouth stretched
      // wide and tense, the chin pulled in, sweat
      {{"ParamBrowLY", 0.6, "Add"},
       {"ParamBrowRY", 0.6, "Add"},
       {"ParamBrowLAngle", 1, "Add"},
       {"ParamBrowRAngle", 1, "Add"},
       {"ParamBrowIn", 0.9, "Overwrite"},
       {"ParamEyeWide", 1, "Overwrite"},
       {"ParamEyeBallX", -0.6, "Add"},
       {"ParamMouthTense", 1, "Overwrite"},
       {"ParamMouthOpenY", 0.22, "Add"},
       {"ParamMouthForm", -0.7, "Add"},
       {"ParamSweat", 1, "Overwrite"},
       {"ParamAngleY", -8, "Add"},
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

// Each swatch's colours run down it and its alpha across it: opaque to the middle, then fading out, so that
// the same swatch fills a shape and draws its soft rim.
// Every change across the picture is spread over some twenty texels, so that the texture drawn from its
// half-size copy gives the same colours.
void paint_iris(fixture::RgbaImage& image, std::uint32_t x0, std::uint32_t y0, const Cell& cell) {
  const float span = static_cast<float>(kIrisCells * kCellPixels - 2 * kProfileInset);
  for (std::uint32_t y = 0; y < kIrisCells * kCellPixels; ++y) {
    const float ny =
        (std::clamp((static_cast<float>(y) + 0.5f - kProfileInset) / span, 0.0f, 1.0f) * 2 - 1) / kIrisDisc;
    for (std::uint32_t x = 0; x < kIrisCells * kCellPixels; ++x) {
      const float nx =
          (std::clamp((static_cast<float>(x) + 0.5f - kProfileInset) / span, 0.0f, 1.0f) * 2 - 1) / kIrisDisc;
      const float r = std::hypot(nx, ny);
      Rgb colour = mix(cell.top, cell.bottom, std::clamp((ny + 1) / 2, 0.0f, 1.0f));
      // The upper lid's shadow over the iris's top, then its darker ring.
      colour = mix(colour, cell.shade, 0.55f * (1 - smoothstep(-0.33f, -0.17f, ny)));
      colour = mix(colour, cell.ring, 0.9f * smoothstep(0.8f, 0.97f, r));
      // The pupil, then the large light above it and the small one below, each opaque to its outline and
      // fading past it over the soft rim, or over as much as the half-size texture keeps.
      const auto disc = [&](float cx, float cy, float rx, float ry) {
        const float d = std::hypot((nx - cx) / rx, (-ny - cy) / ry);
        return 1 - smoothstep(0.0f, std::max(cell.rim, kIrisSoftest), (d - 1) * std::min(rx, ry));
      };
      colour = mix(colour, cell.pupil, disc(0, -0.02f, 0.45f, 0.5f));
      colour = mix(colour, {255, 255, 255}, disc(0.3f, 0.42f, 0.3f, 0.3f / cell.aspect));
      colour = mix(colour, {255, 255, 255}, disc(-0.32f, -0.5f, 0.14f, 0.14f / cell.aspect));
      auto* pixel = &image.pixels[(std::size_t{y0 + y} * kTextureSide + x0 + x) * 4];
      pixel[0] = colour.r;
      pixel[1] = colour.g;
      pixel[2] = colour.b;
      pixel[3] = static_cast<std::uint8_t>(std::lround(255 * (1 - smoothstep(0.935f, 1.065f, r))));
    }
  }
}

// A lock's swatch: its colours down it and, across it, its rim, border, lit side, turn and shaded side (the
// changes smooth, over forty texels or more, so that the quarter-size texture gives the same colours).
void paint_strip(fixture::RgbaImage& image, std::uint32_t x0, std::uint32_t y0, const Cell& cell) {
  const float span = static_cast<float>(kStripCells * kCellPixels - 2 * kProfileInset);
  const float turn = strip_turn(cell.shade_share);
  for (std::uint32_t y = 0; y < kCellPixels; ++y) {
    const float t = std::clamp(
        (static_cast<float>(y) + 0.5f - kProfileInset) / static_cast<float>(kCellPixels - 2 * kProfileInset),
        0.0f, 1.0f);
    const Rgb lit = mix(cell.top, cell.bottom, t), shaded = mix(cell.shade, cell.shade_bottom, t);
    const float rim = rim_share(cell.rims, t);
    for (std::uint32_t x = 0; x < kStripCells * kCellPixels; ++x) {
      float u = std::clamp((static_cast<float>(x) + 0.5f - kProfileInset) / span, 0.0f, 1.0f);
      if (!cell.rims.empty()) u = uncarried_strip_a(u, rim);
      const float edge = std::min(u, 1 - u);
      Rgb colour = mix(lit, shaded, smoothstep(turn - kStripTurn / 2, turn + kStripTurn / 2, u));
      colour = mix(colour, cell.ring, 1 - smoothstep(kStripRim, kStripInner, edge));
      const float alpha = smoothstep(0.0f, kStripRim, edge);
      auto* pixel = &image.pixels[(std::size_t{y0 + y} * kTextureSide + x0 + x) * 4];
      pixel[0] = colour.r;
      pixel[1] = colour.g;
      pixel[2] = colour.b;
      pixel[3] = static_cast<std::uint8_t>(std::lround(alpha * static_cast<float>(cell.alpha)));
    }
  }
}

fixture::RgbaImage texture(const std::vector<Cell>& cells) {
  fixture::RgbaImage image{kTextureSide, kTextureSide,
                           std::vector<std::uint8_t>(std::size_t{kTextureSide} * kTextureSide * 4, 0)};
  std::array<std::uint8_t, kCellPixels> alpha{};
  for (std::uint32_t x = 0; x < kProfilePixels; ++x) {
    const float across = std::clamp((static_cast<float>(x) + 0.5f - kProfileInset) /
                                        static_cast<float>(kProfilePixels - 2 * kProfileInset),
                                    0.0f, 1.0f);
    alpha[x] = static_cast<std::uint8_t>(std::lround(255 * (1 - smoothstep(kEdge, kClear, across))));
    // The line profile, -1 to 1: an edge's fall-off from kEdge to 1 on each side of the middle.
    const float line = std::clamp(2 * across - 1, -1.0f, 1.0f);
    alpha[kProfilePixels + x] =
        static_cast<std::uint8_t>(std::lround(255 * (1 - smoothstep(0.0f, 1.0f, std::fabs(line)))));
  }
  for (std::size_t cell = 0; cell < cells.size(); ++cell) {
    const std::uint32_t x0 = static_cast<std::uint32_t>(cell % kCellsPerRow) * kCellPixels;
    const std::uint32_t y0 = static_cast<std::uint32_t>(cell / kCellsPerRow) * kCellPixels;
    if (cells[cell].covered) continue;
    if (cells[cell].iris) {
      paint_iris(image, x0, y0, cells[cell]);
      continue;
    }
    if (cells[cell].strip) {
      paint_strip(image, x0, y0, cells[cell]);
      continue;
    }
    for (std::uint32_t y = 0; y < kCellPixels; ++y) {
      const float t = std::clamp((static_cast<float>(y) + 0.5f - kProfileInset) /
                                     static_cast<float>(kCellPixels - 2 * kProfileInset),
                                 0.0f, 1.0f);
      const Rgb colour = mix(cells[cell].top, cells[cell].bottom, t);
      for (std::uint32_t x = 0; x < kCellPixels; ++x) {
        auto* pixel = &image.pixels[(std::size_t{y0 + y} * kTextureSide + x0 + x) * 4];
        pixel[0] = colour.r;
        pixel[1] = colour.g;
        pixel[2] = colour.b;
        pixel[3] = static_cast<std::uint8_t>((alpha[x] * cells[cell].alpha + 127) / 255);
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
        if (!std::isfinite(value))
          return fail(where + "a delta of parameter " + std::to_string(binding.parameter) + " is not finite");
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

// The figure, with as many locks carrying their rims in their swatches as leave room on each texture for
// every other swatch: where one does not fit, the texture's last such lock draws its rims as triangles.
Builder build_figure(const Design& design) {
  std::vector<std::size_t> carried(design.texture_count, std::numeric_limits<std::size_t>::max());
  for (;;) {
    Builder builder(design, carried);
    try {
      build_back_hair(builder, design);
      build_body(builder, design);
      build_outfit(builder, design);
      build_arms(builder, design);
      build_face(builder, design);
      build_eyes(builder, design);
      build_nose(builder, design);
      build_mouth(builder, design);
      build_front_hair(builder, design);
      build_effects(builder, design);
      return builder;
    } catch (const TextureFull& full) {
      const std::size_t had = builder.carried(full.texture);
      if (had == 0) throw;
      carried[full.texture] = had - 1;
    }
  }
}

CharacterFiles build_character(const Design& design) {
  Builder builder = build_figure(design);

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
