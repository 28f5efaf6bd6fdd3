// The sample release tree of tests/data/release, written by make_tree.py.
// Free of gtest, so that demos use it as the tests do.
#pragma once

#include <string>

// A file of the tests' data folder ($OVRIX_TEST_DATA, else tests/data).
std::string test_data_file(const std::string& relative);
// The Python 3 interpreter that runs the tests' scripts.
std::string python_program();

// Writes the sample tree (config/ and images/, image bytes drawn from
// `seed`) into `root`; false with the reason in `error`.
bool write_sample_tree(const std::string& root, int seed, std::string& error);
