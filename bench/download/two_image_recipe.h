// The download benchmark's two-image plan: a raw image, then a sparse one.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

// Writes `bytes` of the benchmark's image text to the stream.
using ImageText = std::function<void(std::ostream&, uint64_t)>;

// Writes `folder`/recipe.json (make_package.py) for a package whose plan
// flashes "system", a raw image of half of `bytes`, and then "vendor", a
// sparse image holding the other half in two raw chunks around a hole and
// ending in a CRC chunk. The sparse image is written beside the recipe and
// its path appended to `inputs`. False when a file cannot be written.
bool write_two_image_recipe(const std::string& folder, uint64_t bytes, const ImageText& text,
                            std::vector<std::string>& inputs);
