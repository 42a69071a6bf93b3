// The overlay window's remembered placement: `overlay-window.json` in the application data folder, one
// strict `OverlayPlacement` record, its range checks, its capped reading and its whole-file writing.
//
// Threading: no state is kept; a load on a worker thread may run while a save runs on the GUI thread, and
// sees the old or the new file, never a mixture (each save replaces the file whole). Both block on the
// file system briefly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "desktop_records/local_state.hpp"
#include "support/result.hpp"

namespace nuvel::settings {

inline constexpr std::size_t kMaxPlacementFileBytes = 65'536;
inline constexpr std::int32_t kMaxCoordinate = 1'000'000;
inline constexpr std::uint32_t kMinWidth = 260;
inline constexpr std::uint32_t kMinHeight = 360;
inline constexpr std::uint32_t kMaxDimension = 16'384;
inline constexpr double kMinCharacterScale = 0.68;
inline constexpr double kMaxCharacterScale = 3.0;
inline constexpr std::size_t kMaxScreenNameChars = 256;
inline constexpr double kMinPixelRatio = 0.25;
inline constexpr double kMaxPixelRatio = 16.0;

inline constexpr std::string_view kInvalidOrTooLarge = "Overlay placement file is invalid or too large";

// %APPDATA%\Nuvel\overlay-window.json, or "Could not resolve application data for Nuvel".
Result<std::filesystem::path> overlay_placement_path();
// The first failed check's message (they end without a full stop).
Result<void> validate(const records::OverlayPlacement& placement);
// A checked record with schema version 1.
Result<records::OverlayPlacement> overlay_placement_from_values(std::int32_t x, std::int32_t y,
                                                                std::uint32_t width, std::uint32_t height,
                                                                double character_scale,
                                                                std::string screen_name,
                                                                double device_pixel_ratio);
// The saved placement, nothing when no file exists, or an error; a bad file is neither repaired nor
// removed.
Result<std::optional<records::OverlayPlacement>> load_overlay_placement();
// Checks, then replaces the file whole through the private-file writer; nothing is written on a failure.
Result<void> save_overlay_placement(const records::OverlayPlacement& placement);

}  // namespace nuvel::settings
