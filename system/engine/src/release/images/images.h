// The image list of a generate job: entries opened (io "in") or generated
// (io "out") once, each kept in the configuration's store until the job
// closes it.
#pragma once

#include "release/config/config.h"
#include "release/images/kinds/image_kind.h"

#include "core/unique_fd.h"

#include <json/json.h>

#include <string>

// Images inside images (FIP members, volumes, ...) nest a few levels; a
// deeper chain, or one that holds an image twice, fails with a message.
inline constexpr size_t RELEASE_MAX_IMAGE_DEPTH = 64;

// Opens or generates the image of the first entry of that name into the
// store, or finds it there; false after the message.
bool release_generate_image(const std::string& name, ReleaseConfig& config, int depth);

// The input file of an io "in" entry, into `fd`; false after the message.
// Names from the configuration stay inside the release root, and inside a
// pack when the images come from one; a path the host gave
// (RELEASE_PATH_RESOLVED) is opened as it is.
bool release_open_input_image(const Json::Value& entry, ReleaseConfig& config, int depth, UniqueFd& fd);

// The image step: images named by commands, the partition layout, the images
// made from the layout, and the fota images.
bool release_process_images(ReleaseConfig& config);

// The first signing stage's walk of an image named by a command: the kind's
// own part (a "fip" entry is generated, its certificates' requests; a "ubi"
// entry's volumes are walked), any other entry is left alone. False after
// the message.
bool release_process_template_images(const std::string& name, ReleaseConfig& config, int depth);

// The fota list filled in: each element's `start`, its `image`, and for a
// group of partitions a new raw image entry holding the group's images.
bool release_generate_fota_images(ReleaseConfig& config);
