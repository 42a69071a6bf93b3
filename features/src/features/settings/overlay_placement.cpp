/*
 * Keeps one placement record on disk between runs and refuses values outside fixed ranges.
 * Loading, saving and building a record from loose values all go through `validate`, so an
 * out-of-range record is neither written nor handed to a caller. A load looks at the file, reads
 * it under a size cap, parses it and then checks it, and a failure at any of these steps ends the
 * load with its message. The path is worked out afresh on every load and save.
 */
#include "features/settings/overlay_placement.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <utility>

#include "support/app_dirs.hpp"
#include "support/file_read.hpp"
#include "support/posix_io.hpp"
#include "support/private_file.hpp"
#include "support/utf8.hpp"

namespace nuvel::settings {
namespace {

// Both ends are inclusive. NaN and the infinities are refused whatever the bounds are.
bool within(double value, double low, double high) {
  return std::isfinite(value) && value >= low && value <= high;
}

}  // namespace

Result<std::filesystem::path> overlay_placement_path() {
  NUVEL_TRY(folder, util::product_data_dir("APPDATA", "application data"));
  return folder / "overlay-window.json";
}

Result<void> validate(const records::OverlayPlacement& placement) {
  if (placement.schema_version != 1)
    return fail("Unsupported overlay placement schema version " + std::to_string(placement.schema_version));
  // Negative coordinates are valid; the limits are inclusive, so -1000000 passes and -1000001
  // fails.
  if (placement.x < -kMaxCoordinate || placement.x > kMaxCoordinate || placement.y < -kMaxCoordinate ||
      placement.y > kMaxCoordinate)
    return fail("Overlay placement coordinates are outside the supported range");
  // The two axes have their own minimum but share one maximum: 260 by 360 passes, 360 by 260 fails
  // on its height.
  if (placement.width < kMinWidth || placement.width > kMaxDimension || placement.height < kMinHeight ||
      placement.height > kMaxDimension)
    return fail("Overlay placement dimensions are outside the supported range");
  if (!within(placement.character_scale, kMinCharacterScale, kMaxCharacterScale))
    return fail("Overlay character scale is outside the supported range");
  // An empty screen name passes; just its length and control characters are checked here.
  if (util::count_chars(placement.screen_name) > kMaxScreenNameChars ||
      util::contains_control_char(placement.screen_name))
    return fail("Overlay placement screen name is invalid");
  if (!within(placement.device_pixel_ratio, kMinPixelRatio, kMaxPixelRatio))
    return fail("Overlay placement device pixel ratio is invalid");
  return {};
}

Result<records::OverlayPlacement> overlay_placement_from_values(std::int32_t x, std::int32_t y,
                                                                std::uint32_t width, std::uint32_t height,
                                                                double character_scale,
                                                                std::string screen_name,
                                                                double device_pixel_ratio) {
  // The leading 1 is the schema version that `validate` demands; the other values follow in the
  // record's member order.
  records::OverlayPlacement placement{
      1, x, y, width, height, character_scale, std::move(screen_name), device_pixel_ratio};
  if (Result<void> checked = validate(placement); !checked) return checked.error();
  return placement;
}

Result<std::optional<records::OverlayPlacement>> load_overlay_placement() {
  NUVEL_TRY(path, overlay_placement_path());
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // A missing file or folder means nothing was saved yet, which is a normal result and not an
    // error.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<records::OverlayPlacement>();
    return fail("Could not inspect overlay placement file: " + util::system_error_text(errno));
  }
  // `stat` follows symbolic links, so a link to a regular file passes, while a folder or a device
  // is refused before it is opened.
  if (!S_ISREG(info.st_mode) || info.st_size > static_cast<off_t>(kMaxPlacementFileBytes))
    return fail(std::string(kInvalidOrTooLarge));
  // The cap holds again while reading: the file may have grown since it was looked at.
  Result<std::string> bytes = util::read_file_capped(path, kMaxPlacementFileBytes);
  if (!bytes) return fail("Could not read overlay placement file: " + bytes.error().message);
  Result<records::OverlayPlacement> placement = records::read_overlay_placement(*bytes);
  if (!placement) return fail("Could not parse overlay placement file: " + placement.error().message);
  // Well-formed JSON can still hold out-of-range numbers, so the ranges are checked after parsing.
  if (Result<void> checked = validate(*placement); !checked) return checked.error();
  return std::optional<records::OverlayPlacement>(std::move(*placement));
}

Result<void> save_overlay_placement(const records::OverlayPlacement& placement) {
  NUVEL_TRY(path, overlay_placement_path());
  if (Result<void> checked = validate(placement); !checked) return checked.error();
  Result<std::string> text = records::write_overlay_placement(placement);
  if (!text) return fail("Could not encode overlay placement: " + text.error().message);
  return private_file::write_atomic(path, *text, "overlay placement");
}

}  // namespace nuvel::settings
