/*
 * Keeps one constant table of shop items and serves it as a lookup of the items sold for gems, as
 * the catalog's JSON text, and as PNG pictures. Each drawing function starts from a transparent
 * canvas and lays shapes over one another from back to front, and the finished pixels go to the
 * PNG encoder. Items and drawings are joined by id, so a new item needs a table entry and a
 * drawing under the same id. Nothing is kept between calls, so the same pixels come out each time.
 */
#include "demo_backend/demo_shop.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>

#include "png_image.hpp"
#include "support/json.hpp"

namespace nuvel::demo {

namespace {

constexpr std::string_view kBackgrounds = "BG";
constexpr std::string_view kAccessories = "Accessory";
constexpr std::string_view kGems = "Gem";

// A store_product_id is what makes an item external. Fields left out keep the struct's defaults,
// so a backend item has amount 1. Backend prices must be whole, as the catalog writes them as
// integers.
constexpr DemoShopItem kItems[] = {
    {.id = 1,
     .name = "Starry night",
     .description = "A calm night sky behind your companion.",
     .price = 300,
     .category = kBackgrounds,
     .picture = "items/1.png"},
    {.id = 2,
     .name = "Morning meadow",
     .description = "Green hills at sunrise.",
     .price = 250,
     .category = kBackgrounds,
     .picture = "items/2.png"},
    {.id = 3,
     .name = "Red beret",
     .description = "A jaunty beret for Kessa.",
     .price = 150,
     .category = kAccessories,
     .character = "kessa",
     .picture = "items/3.png"},
    {.id = -1,
     .name = "Handful of gems",
     .description = "500 gems, sold in the Nuvel mobile app.",
     .price = 4.99,
     .category = kGems,
     .picture = "items/gems-500.png",
     .amount = 500,
     .store_product_id = "nuvel_gems_500"},
};

// The launcher stage's shape, 1280 : 820, which the shop keeps for background thumbnails.
constexpr std::uint32_t kBackgroundWidth = 640;
constexpr std::uint32_t kBackgroundHeight = 410;
constexpr std::uint32_t kItemSide = 256;
// Samples a pixel's side, for smooth edges.
constexpr int kSamples = 3;

struct Rgba {
  double r, g, b, a = 1.0;
};

// t is held to 0..1, which painters rely on: the meadow's sky passes y / 260 and so stays at the
// dawn colour from row 260 down.
Rgba mix(const Rgba& from, const Rgba& to, double t) {
  t = std::clamp(t, 0.0, 1.0);
  return {from.r + (to.r - from.r) * t, from.g + (to.g - from.g) * t, from.b + (to.b - from.b) * t,
          from.a + (to.a - from.a) * t};
}

Rgba hex(std::uint32_t rgb) {
  return {((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0, 1.0};
}

// A picture in straight-alpha reals, painted shape by shape over what is there.
class Canvas {
 public:
  // Starts as transparent black, so whatever no shape covers stays see-through, as around the
  // beret and the gems.
  Canvas(std::uint32_t width, std::uint32_t height)
      : width_(width), height_(height), pixels_(std::size_t{width} * height, Rgba{0, 0, 0, 0}) {}

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

  // Every pixel from `paint`, which is given the pixel's centre.
  void fill(const std::function<Rgba(double x, double y)>& paint) {
    for (std::uint32_t y = 0; y < height_; ++y)
      for (std::uint32_t x = 0; x < width_; ++x) blend(x, y, paint(x + 0.5, y + 0.5), 1.0);
  }

  // The shape `inside` covers, sampled within its bounding box, in the colour `paint` gives at each pixel.
  void shape(double left, double top, double right, double bottom,
             const std::function<bool(double x, double y)>& inside,
             const std::function<Rgba(double x, double y)>& paint) {
    // Clamping comes before the cast, as converting a negative real to an unsigned integer is
    // undefined. Rounding outward keeps edge pixels that are only partly covered: left 19.4 and
    // right 30.2 visit columns 19 to 30.
    const auto first_x = static_cast<std::uint32_t>(std::clamp(std::floor(left), 0.0, double(width_)));
    const auto last_x = static_cast<std::uint32_t>(std::clamp(std::ceil(right), 0.0, double(width_)));
    const auto first_y = static_cast<std::uint32_t>(std::clamp(std::floor(top), 0.0, double(height_)));
    const auto last_y = static_cast<std::uint32_t>(std::clamp(std::ceil(bottom), 0.0, double(height_)));
    for (std::uint32_t y = first_y; y < last_y; ++y) {
      for (std::uint32_t x = first_x; x < last_x; ++x) {
        int covered = 0;
        // Nine points a pixel, at 1/6, 1/2 and 5/6 along each side. If 4 of them lie inside, the
        // paint goes on at 4/9 strength, which smooths the edge.
        for (int sy = 0; sy < kSamples; ++sy)
          for (int sx = 0; sx < kSamples; ++sx)
            covered += inside(x + (sx + 0.5) / kSamples, y + (sy + 0.5) / kSamples) ? 1 : 0;
        // paint is asked once, at the centre, even when the centre itself lies outside the shape,
        // so it must cope with points just beyond the edge.
        if (covered > 0) blend(x, y, paint(x + 0.5, y + 0.5), double(covered) / (kSamples * kSamples));
      }
    }
  }

  void disc(double cx, double cy, double radius, const Rgba& colour) {
    shape(
        cx - radius, cy - radius, cx + radius, cy + radius,
        [=](double x, double y) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius; },
        [=](double, double) { return colour; });
  }

  // A soft glow falling off from `colour` at the centre to nothing at `radius`.
  void glow(double cx, double cy, double radius, const Rgba& colour) {
    shape(
        cx - radius, cy - radius, cx + radius, cy + radius,
        [=](double x, double y) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius; },
        [=](double x, double y) {
          const double d = std::sqrt((x - cx) * (x - cx) + (y - cy) * (y - cy)) / radius;
          Rgba faded = colour;
          // A quarter of the alpha is left at half the radius. An edge pixel's centre can lie
          // slightly past the radius, where d exceeds 1; the square keeps the alpha from going
          // negative there.
          faded.a *= (1.0 - d) * (1.0 - d);
          return faded;
        });
  }

  cubism::fixture::RgbaImage image() const {
    cubism::fixture::RgbaImage out{width_, height_, {}};
    out.pixels.reserve(pixels_.size() * 4);
    for (const Rgba& p : pixels_) {
      for (double channel : {p.r, p.g, p.b, p.a})
        out.pixels.push_back(static_cast<std::uint8_t>(std::lround(std::clamp(channel, 0.0, 1.0) * 255)));
    }
    return out;
  }

 private:
  // Paints over the pixel, each side's colour counting by its share of the resulting alpha. White
  // at half coverage over opaque black gives an opaque mid grey; over an empty pixel it stays
  // white with alpha 0.5, so soft edges pick up no black fringe.
  void blend(std::uint32_t x, std::uint32_t y, Rgba colour, double coverage) {
    Rgba& under = pixels_[std::size_t{y} * width_ + x];
    const double a = colour.a * coverage;
    const double out_a = a + under.a * (1 - a);
    // Both sides are fully transparent; going on would divide by zero.
    if (out_a <= 0) return;
    under = {(colour.r * a + under.r * under.a * (1 - a)) / out_a,
             (colour.g * a + under.g * under.a * (1 - a)) / out_a,
             (colour.b * a + under.b * under.a * (1 - a)) / out_a, out_a};
  }

  std::uint32_t width_;
  std::uint32_t height_;
  std::vector<Rgba> pixels_;
};

// A small fixed sequence of numbers in [0, 1), so that the stars fall in the same places every time.
class Sequence {
 public:
  explicit Sequence(std::uint32_t seed) : state_(seed) {}
  double next() {
    // The sequence depends on unsigned arithmetic wrapping at 2^32. The upper 24 bits are used
    // because the low bits of such a generator repeat quickly, and dividing by 2^24 keeps the
    // result below 1. Seed 7 first gives state 1025555898, hence about 0.239.
    state_ = state_ * 1664525u + 1013904223u;
    return (state_ >> 8) / double(1u << 24);
  }

 private:
  std::uint32_t state_;
};

// Ground below the line `height_at` gives, in `colour`.
void hills(Canvas& canvas, const std::function<double(double x)>& height_at, const Rgba& colour) {
  // Rows count downward, so a larger y is lower and the test keeps everything under the line.
  canvas.shape(
      0, 0, canvas.width(), canvas.height(), [&](double x, double y) { return y >= height_at(x); },
      [&](double, double) { return colour; });
}

Canvas starry_night() {
  Canvas canvas(kBackgroundWidth, kBackgroundHeight);
  const Rgba top = hex(0x0b1030);
  const Rgba bottom = hex(0x2e4277);
  canvas.fill([&](double, double y) { return mix(top, bottom, y / kBackgroundHeight); });
  Sequence sequence(7);
  // Each star takes four numbers in a fixed order: column, row, brightness, size. Adding or moving
  // a draw shifts the later stars. Rows stay in the upper 80 percent, and a size draw below 0.15
  // makes a larger star.
  for (int i = 0; i < 170; ++i) {
    const double x = sequence.next() * kBackgroundWidth;
    const double y = sequence.next() * kBackgroundHeight * 0.8;
    const double brightness = 0.55 + 0.45 * sequence.next();
    const double radius = sequence.next() < 0.15 ? 1.6 : 0.9;
    canvas.disc(x, y, radius, Rgba{1.0, 0.97, 0.86, brightness});
  }
  canvas.glow(505, 92, 90, Rgba{0.95, 0.93, 0.78, 0.35});
  canvas.disc(505, 92, 36, hex(0xf4efd2));
  // The moon's shadowed side, for a crescent.
  canvas.disc(521, 82, 32, mix(top, bottom, 82.0 / kBackgroundHeight));
  // The far ridge runs between rows 304 and 356 and the near one between 344 and 380, so the near
  // one is painted second to overlap it. Coming after the stars, the far ridge hides those that
  // fell low.
  hills(
      canvas, [](double x) { return 330 + 26 * std::sin(x / 74 + 0.6); }, hex(0x141c3a));
  hills(
      canvas, [](double x) { return 362 + 18 * std::sin(x / 51 + 2.1); }, hex(0x0a0f22));
  return canvas;
}

Canvas morning_meadow() {
  Canvas canvas(kBackgroundWidth, kBackgroundHeight);
  const Rgba sky = hex(0x8ecbf2);
  const Rgba dawn = hex(0xfde4b9);
  canvas.fill([&](double, double y) { return mix(sky, dawn, y / 260); });
  canvas.glow(170, 205, 120, Rgba{1.0, 0.92, 0.6, 0.55});
  canvas.disc(170, 205, 40, hex(0xfff2b3));
  // Three ridges from back to front, each lower and darker than the one before, so their order
  // matters.
  hills(
      canvas, [](double x) { return 255 + 32 * std::sin(x / 92 + 1.0); }, hex(0x86c068));
  hills(
      canvas, [](double x) { return 300 + 24 * std::sin(x / 63 + 3.0); }, hex(0x58a24a));
  hills(
      canvas, [](double x) { return 352 + 12 * std::sin(x / 40 + 0.4); }, hex(0x3f8a3a));
  return canvas;
}

bool in_ellipse(double x, double y, double cx, double cy, double rx, double ry) {
  const double dx = (x - cx) / rx;
  const double dy = (y - cy) / ry;
  return dx * dx + dy * dy <= 1.0;
}

Canvas red_beret() {
  Canvas canvas(kItemSide, kItemSide);
  const Rgba light = hex(0xe0483a);
  const Rgba dark = hex(0x9c261d);
  // The box must enclose the shape, since nothing outside it is sampled: this ellipse spans 22 to
  // 234 by 84 to 188. The shade runs from light at row 84 to dark at row 188, and the x term makes
  // the right side a little darker.
  canvas.shape(
      20, 80, 236, 190, [](double x, double y) { return in_ellipse(x, y, 128, 136, 106, 52); },
      [&](double x, double y) { return mix(light, dark, (y - 84) / 104 + (x - 128) / 600); });
  canvas.shape(
      48, 150, 208, 190, [](double x, double y) { return in_ellipse(x, y, 128, 170, 78, 16); },
      [&](double, double) { return hex(0x7a1d16); });
  canvas.disc(128, 84, 9, hex(0xb02c22));
  canvas.glow(92, 116, 40, Rgba{1.0, 0.75, 0.7, 0.35});
  return canvas;
}

// A crystal: a kite of four corners around its centre.
bool in_kite(double x, double y, double cx, double top, double widest, double bottom, double half_width) {
  if (y < top || y > bottom) return false;
  // The reach grows from 0 at top to 1 at widest and shrinks back to 0 at bottom, so top < widest
  // < bottom must hold. With top 36, widest 110 and half_width 56, row 73 gives 37 / 74 = 0.5, so
  // 28 either side of cx.
  const double reach = y < widest ? (y - top) / (widest - top) : (bottom - y) / (bottom - widest);
  return std::abs(x - cx) <= reach * half_width;
}

Canvas gem_pack() {
  Canvas canvas(kItemSide, kItemSide);
  struct Crystal {
    double cx, top, widest, bottom, half_width;
    std::uint32_t light, dark;
  };
  // The large middle crystal comes last and so stands in front of the two beside it.
  const Crystal crystals[] = {{84, 70, 130, 214, 44, 0xb996f5, 0x5b2fb0},
                              {172, 76, 136, 216, 42, 0x9fe7e1, 0x2f8f9a},
                              {128, 36, 110, 226, 56, 0xd2b4ff, 0x6a34c9}};
  for (const Crystal& c : crystals) {
    canvas.shape(
        c.cx - c.half_width, c.top, c.cx + c.half_width, c.bottom,
        [&](double x, double y) { return in_kite(x, y, c.cx, c.top, c.widest, c.bottom, c.half_width); },
        // The facet left of the ridge catches the light.
        [&](double x, double y) {
          const Rgba base = mix(hex(c.light), hex(c.dark), (y - c.top) / (c.bottom - c.top));
          return x < c.cx ? base : mix(base, hex(c.dark), 0.35);
        });
  }
  canvas.glow(108, 74, 28, Rgba{1.0, 0.97, 0.86, 0.8});
  return canvas;
}

}  // namespace

std::span<const DemoShopItem> demo_shop_items() { return kItems; }

// External items are skipped even when the id matches, so -1 gives nullptr just as an unknown id
// does. The pointer is into the constant table and stays valid.
const DemoShopItem* backend_shop_item(std::int64_t id) {
  for (const DemoShopItem& item : kItems)
    if (item.id == id && !item.external()) return &item;
  return nullptr;
}

std::string shop_catalog_text(std::uint64_t sequence, std::string_view generated_at,
                              std::string_view asset_base_url) {
  json::Value catalog(json::Object{});
  catalog.set("schemaVersion", 1);
  catalog.set("catalogVersion", "demo-2");
  catalog.set("catalogSequence", sequence);
  catalog.set("generatedAt", std::string(generated_at));
  catalog.set("assetBaseUrl", std::string(asset_base_url));
  json::Value characters(json::Array{});
  std::int64_t order = 0;
  for (const auto& [id, name] : kDemoCharacters) {
    json::Value character(json::Object{});
    character.set("id", std::string(id));
    character.set("displayName", std::string(name));
    character.set("sortOrder", order++);
    characters.push(std::move(character));
  }
  catalog.set("characters", std::move(characters));
  json::Value categories(json::Array{});
  const std::tuple<std::string_view, const char*, const char*> kinds[] = {
      {kAccessories, "Accessories", "accessory"},
      {kBackgrounds, "Backgrounds", "background"},
      {kGems, "Gems", "external"}};
  // Starts again at 0, so that categories are numbered apart from characters: Accessory 0, BG 1,
  // Gem 2.
  order = 0;
  for (const auto& [id, name, kind] : kinds) {
    json::Value category(json::Object{});
    category.set("id", std::string(id));
    category.set("displayName", name);
    category.set("kind", kind);
    category.set("sortOrder", order++);
    categories.push(std::move(category));
  }
  catalog.set("categories", std::move(categories));
  // Every backend item has preview metadata: a background is previewed behind the character, an accessory
  // on it.
  json::Value item_previews(json::Object{});
  json::Value items(json::Array{});
  // Preview keys are the ids as text: items 1 and 2 get type 1 and item 3 type 2, while the
  // external item gets no entry.
  for (const DemoShopItem& entry : kItems) {
    if (!entry.external())
      item_previews.set(std::to_string(entry.id), entry.category == kBackgrounds ? 1 : 2);
    json::Value item(json::Object{});
    item.set("id", entry.id);
    item.set("name", std::string(entry.name));
    item.set("description", std::string(entry.description));
    // The external price keeps its fraction (4.99), while a gem price goes out as an integer
    // (300); the cast would drop any fraction.
    if (entry.external())
      item.set("price", entry.price);
    else
      item.set("price", static_cast<std::int64_t>(entry.price));
    item.set("amount", entry.amount);
    item.set("category", std::string(entry.category));
    item.set("character", entry.character.empty() ? json::Value() : json::Value(entry.character));
    item.set("isCharacterRelated", !entry.character.empty());
    item.set("shopVisible", true);
    item.set("purchaseKind", entry.external() ? "external" : "backend");
    item.set("storeProductId", entry.external() ? json::Value(entry.store_product_id) : json::Value());
    item.set("sourceType", "catalog");
    item.set("image", std::string(entry.picture));
    item.set("video", json::Value());
    item.set("parameters", json::Value(json::Array{}));
    items.push(std::move(item));
  }
  json::Value preview(json::Object{});
  preview.set("items", std::move(item_previews));
  preview.set("bundles", json::Value(json::Object{}));
  catalog.set("previewTypes", std::move(preview));
  catalog.set("items", std::move(items));
  catalog.set("bundles", json::Value(json::Array{}));
  return json::to_compact(catalog);
}

Result<std::vector<std::pair<std::string, std::string>>> draw_shop_pictures() {
  // Each id must also be in kItems, since the search below takes its match for granted.
  const std::pair<std::int64_t, Canvas (*)()> drawings[] = {
      {1, &starry_night}, {2, &morning_meadow}, {3, &red_beret}, {-1, &gem_pack}};
  std::vector<std::pair<std::string, std::string>> pictures;
  for (const auto& [id, draw] : drawings) {
    const auto item = std::find_if(std::begin(kItems), std::end(kItems),
                                   [id = id](const DemoShopItem& entry) { return entry.id == id; });
    auto bytes = cubism::fixture::encode_png(draw().image());
    // One picture that cannot be encoded ends the call with its error, and those already made are
    // dropped.
    if (!bytes) return bytes.error();
    pictures.emplace_back(std::string(item->picture), std::move(*bytes));
  }
  return pictures;
}

}  // namespace nuvel::demo
