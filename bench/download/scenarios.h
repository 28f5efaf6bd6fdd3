// The download benchmark's scenarios: each runs its turns on the rig and
// prints its figures; the child modes run in a process of their own.
#pragma once

#include "download_options.h"
#include "one_device_rounds.h"
#include "paired_turns.h"
#include "rig.h"

#include <cstdint>
#include <string>
#include <vector>

// The raw aggregate of 1 to 40 ports, so that the rig is seen to grow with them.
void print_scaling(Rig& rig);

// One device, one image of --size MiB: its round's line on stderr, the turns'
// spread, its rows, and the writer from the image's file beside them.
void report_one_image_turn(const OneDeviceTurns& turns, uint64_t round);
void print_one_image_spreads(const OneDeviceTurns& turns);
void print_one_image_rows(const OneDeviceTurns& turns, const DownloadOptions& options);
void print_from_file(const OneDeviceTurns& turns);

// One device, two images of --size MiB together (two_image_recipe.h).
void report_two_images_turn(const OneDeviceTurns& turns, uint64_t round);
void print_two_images_spreads(const OneDeviceTurns& turns);
void print_two_images_rows(const OneDeviceTurns& turns, const DownloadOptions& options);

// --devices devices of --multi-size MiB each, and with --loop-library the
// loop-path engine's turn in each round.
struct ManyDevices {
    Pairs pairs;
    std::vector<EngineRun> loop_path;
};
void many_devices_round(Rig& rig, ManyDevices& many, const std::string& package, uint64_t round);
void print_many_spreads(const ManyDevices& many);
void print_many_row(const ManyDevices& many, const DownloadOptions& options);
// The aggregate against the loop-thread data path and the engine's CPU.
void print_many_summary(const ManyDevices& many, const DownloadOptions& options);

// The loop-path engine (--loop-library), the baseline of the twenty devices'
// aggregate: a turn in a child (--many-child) on boards of its own in each
// round, and this engine and the raw ports against it, round by round.
int loop_path_child(const DownloadOptions& options);
EngineRun loop_path_turn(const DownloadOptions& options);
void print_loop_path(const ManyDevices& many, int devices);

// The peak memory of --memory-devices devices flashing --memory-size MiB, in
// a child (--memory-child).
int memory_child(const DownloadOptions& options);
void print_memory(const DownloadOptions& options);

// --batches successive batches of --devices devices in one engine session, in
// a child (--batch-child), the peak of each batch apart.
int batch_child(const DownloadOptions& options);
void print_batches(const DownloadOptions& options);
