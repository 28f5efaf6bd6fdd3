/*
 * Runs a linked-in tool's entry function on a null-terminated argv that points into the owned
 * words, and turns descriptors into decimal tool arguments.
 */
#include "release/images/kinds/tool_run.h"

#include <unistd.h>

bool release_run_tool(ReleaseToolMain tool, std::vector<std::string> words)
{
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    return tool(static_cast<int>(words.size()), argv.data()) == 0;
}

std::string release_fd_argument(int fd)
{
    lseek(fd, 0, SEEK_SET);
    return std::to_string(fd);
}
