// The packages the download benchmark flashes, and the single-device image
// as a plain file for the raw writer that sends from a file.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

// The image text: no run of equal words, so that the engine cannot send it as
// sparse fill chunks and every byte crosses the link.
void write_image_bytes(std::ostream& out, uint64_t image_bytes);

// A package whose plan flashes one image of `image_bytes`, or with
// `two_images` the plan of write_two_image_recipe, the images holding
// `image_bytes` together; empty on failure. remove_package removes it.
std::string make_package(uint64_t image_bytes, bool two_images = false);

// The packages of a whole run and the image file; removed when it goes.
class RunFiles {
public:
    RunFiles(uint64_t one_bytes, uint64_t multi_bytes);
    ~RunFiles();
    RunFiles(const RunFiles&) = delete;
    RunFiles& operator=(const RunFiles&) = delete;

    bool ready() const { return image_fd >= 0 && !multi.empty() && !two.empty(); }

    std::string one;    // one image of one_bytes
    std::string multi;  // one image of multi_bytes
    std::string two;    // two images of one_bytes together
    // one's image bytes, open for reading; -1 where they could not be written.
    int image_fd = -1;

private:
    std::string image_file_;
};
