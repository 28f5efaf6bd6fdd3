// A plan read a command at a time against the same text read whole: when the
// reading by command takes a text, the whole reading must take it too and
// give the same commands. The first byte puts the rest inside a frame, so
// that the fuzzer reaches the inside of commands without finding the frame
// first.
#include "plan/plan_reader.h"

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

std::string framed(uint8_t frame, const std::string& body)
{
    switch (frame % 4) {
    case 1:
        return "[" + body + "]";
    case 2:
        return "[{\"command\": \"flash\", " + body + "}]";
    case 3:
        return "[{\"a\": \"" + body + "\"}, {" + body + "}]";
    default:
        return body;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    std::string text = framed(data[0], std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    std::vector<Json::Value> commands;
    bool by_command = plan_read_commands(text, [&commands](Json::Value& command) {
        commands.push_back(command);
        return true;
    });
    if (!by_command)
        return 0;
    Json::Value whole;
    std::string error;
    if (!plan_parse(text, whole, error) || whole.size() != commands.size())
        __builtin_trap();
    Json::StyledWriter writer;
    for (Json::ArrayIndex i = 0; i < whole.size(); ++i)
        if (!(commands[i] == whole[i]) || writer.write(commands[i]) != writer.write(whole[i]))
            __builtin_trap();
    return 0;
}
