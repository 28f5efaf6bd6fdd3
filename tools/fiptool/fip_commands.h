// The fiptool commands; each runs on its own argument vector (its name first)
// and returns the run's result, or unwinds with FipFailure.
#pragma once

#include "fiptool/fip_images.h"

using FipCommandRun = int (*)(FipImageList& images, int argc, char** argv);

struct FipCommand {
    const char* name;
    FipCommandRun run;
    void (*usage)();
};

// The command of that exact name, or null.
const FipCommand* fip_find_command(const char* name);

int fip_create(FipImageList& images, int argc, char** argv);
int fip_update(FipImageList& images, int argc, char** argv);
