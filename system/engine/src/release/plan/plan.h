// The download plan of a generate job, made after the image step from the
// rewritten commands, the generated images and the flat partition list.
#pragma once

#include "release/config/config.h"

// Gives every command its progress `weight`, resolves the value of each
// "upgrade" command into `values` and stores the sum as `values`.`weight`.
// False after the message of the first bad command.
bool release_generate_upgrade_commands(ReleaseConfig& config);

// `downloadJson`: one plan entry per command but "nop", in order, and in
// `plan_images` the image entry of each image command. False after the
// message of the first bad command, `downloadJson` then unset.
bool release_generate_download_commands(ReleaseConfig& config);
