// The signing stages of generate and sign jobs, and the update-package
// signature.
#pragma once

#include "release/config/config.h"

#include <string>

// The first signing stage: the certificate requests of every FIP the commands
// name are written into the stage folder; no package or signature. Closes
// every image. False after the message.
bool release_generate_stage1(ReleaseConfig& config);

// Generates the images the commands name and writes the FIP image to
// `output` (complete or not at all). False after the message.
bool release_sign_images(ReleaseConfig& config, const std::string& output);
