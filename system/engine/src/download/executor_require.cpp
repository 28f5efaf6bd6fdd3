/*
 * Parses a require or reject line into a name and up to 32 trimmed values and queues it as one
 * requirement check; reject inverts the check.
 */
#include "download/executor_commands.h"
#include "core/text.h"

#include "fastboot/action_queue.h"

#include <cctype>

namespace {

constexpr size_t WORK_AREA = 1024;
constexpr size_t MAX_VALUES = 32;

std::vector<std::string> split_values(const std::string& list)
{
    std::vector<std::string> values;
    size_t begin = 0;
    for (;;) {
        size_t bar = list.find('|', begin);
        // Once 31 values are taken, the remainder, bars included, becomes the 32nd value; "a| b
        // |c" gives "a", "b", "c".
        if (bar == std::string::npos || values.size() + 1 == MAX_VALUES) {
            values.push_back(trim_space(list.substr(begin)));
            return values;
        }
        values.push_back(trim_space(list.substr(begin, bar - begin)));
        begin = bar + 1;
    }
}

}  // namespace

bool queue_requirement(const std::string& line)
{
    // The line and its parsed values share one work area.
    if (2 * line.size() + 2 > WORK_AREA)
        return false;
    bool invert = line.rfind("reject ", 0) == 0;
    std::string rest = line.substr(line.find(' ') + 1);
    size_t equals = rest.find('=');
    // A line with no '=' queues nothing but still reports that it fit.
    if (equals == std::string::npos)
        return true;
    std::string name = trim_space(rest.substr(0, equals));
    if (name == "board")
        name = "product";
    action_queue_require("", name, invert, split_values(rest.substr(equals + 1)));
    return true;
}
