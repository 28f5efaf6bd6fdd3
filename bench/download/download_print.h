// The download benchmark's rows.
#pragma once

#include "paired_turns.h"

#include <string>
#include <vector>

double mib_per_s(double rate);

// The head of the download table; print_row writes its rows.
void print_download_header();

// One row: the engine's median turn against both raw writers. The target
// applies to the ratio against the blocking writer.
void print_row(const std::string& what, const Pairs& pairs, double target);

// Every turn's rate, on stderr.
void print_spread(const char* what, const std::vector<EngineRun>& runs);
