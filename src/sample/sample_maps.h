#pragma once

// Test and demo data derived from the bundled painted world map: a large
// logic map with a masked-out border, a differently styled display map of the
// same size, and minimap frames rendered from the logic map with known truth.

#include <filesystem>

#include <opencv2/core.hpp>

namespace mmt::sample {

// The bundled 1024 x 768 RGBA map (data/world-map-rgba.png in the source tree).
std::filesystem::path bundled_map_path();

// The bundled map scaled to `size`, with alpha 0 on an irregular border band
// so that the region mask has real edges.
cv::Mat make_logic_map(const cv::Mat& rgba_source, cv::Size size);
// A restyled version of a BGR(A) map: shifted hues, posterised colours and a
// grid, as a display map that differs from the logic map pixel for pixel.
cv::Mat make_display_map(const cv::Mat& logic_bgra);

// A procedural map in the style of a 3D game's top-down map: wide, softly
// shaded grass with little detail, lakes, winding roads, dense clusters of
// look-alike trees and villages of look-alike houses. BGRA, with the same
// transparent border as make_logic_map.
cv::Mat make_terrain_map(cv::Size size, unsigned seed);

// An underground layer for `overworld` (BGRA): the painting mirrored (so
// that its own ground differs from the overworld's for SIFT), darker and
// bluer, at `size`, with `shared` patches of the overworld's ground pasted
// elsewhere (the tile set caves share with the surface). BGRA, with the same
// kind of transparent border.
cv::Mat make_underground_map(const cv::Mat& overworld_bgra, cv::Size size, int shared,
                             unsigned seed);

enum class SampleMap { Painting, Terrain };

// Writes logic and display maps of `size` into `dir` as PNG files named
// logic.png and display.png; returns nothing, throws on failure.
void write_sample_maps(const std::filesystem::path& dir, cv::Size size,
                       SampleMap kind = SampleMap::Painting);

// A world of two maps: DIR/overworld/{logic,display}.png at `size`,
// DIR/underground/{logic,display}.png at three quarters of it. Painting: the
// underground is make_underground_map's; Terrain: two procedural terrains
// drawn from one tile set, so that single trees and houses look alike on both.
void write_layered_sample_maps(const std::filesystem::path& dir, cv::Size size,
                               SampleMap kind = SampleMap::Painting);

}  // namespace mmt::sample
