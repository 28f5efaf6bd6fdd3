#include "support/sample_tree.h"

#include <unistd.h>

#include <cstdlib>

std::string test_data_file(const std::string& relative)
{
    const char* data = getenv("OVRIX_TEST_DATA");
    return std::string(data ? data : "tests/data") + "/" + relative;
}

std::string python_program()
{
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

bool write_sample_tree(const std::string& root, int seed, std::string& error)
{
    std::string command = python_program() + " '" + test_data_file("release/make_tree.py") + "' '" + root +
                          "' --seed " + std::to_string(seed);
    if (std::system(command.c_str()) == 0)
        return true;
    error = "failed: " + command;
    return false;
}
