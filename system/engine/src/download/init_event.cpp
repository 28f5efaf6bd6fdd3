#include "download/init_event.h"

#include "core/events.h"

#include <ovrix.h>

namespace {

// Commands written together. A styled array of 25 elements or more is laid
// out one element per line, so a chunk of this many has the layout that its
// commands have in the whole array.
constexpr size_t CHUNK = 1024;
constexpr char CLOSE[] = "\n   ]";

// Appends the styled text of a value moved one level (three blanks) deeper,
// without the writer's final line feed, and leaving out the first `skip`
// and the last `cut` bytes of it.
void append_deeper(std::string& out, const std::string& styled, size_t skip, size_t cut)
{
    std::string deeper;
    deeper.reserve(styled.size() + styled.size() / 8);
    for (size_t i = 0; i + 1 < styled.size(); ++i) {
        deeper += styled[i];
        if (styled[i] == '\n')
            deeper += "   ";
    }
    out.append(deeper, skip, deeper.size() - skip - cut);
}

std::string styled_array(const PlanStore& commands, size_t begin, size_t end)
{
    Json::Value array(Json::arrayValue);
    for (size_t i = begin; i < end; ++i)
        array.append(commands.command(i));
    return event_text(array);
}

// The "commands" array one level deep. A plan of fewer than two chunks is
// written whole; a longer one in chunks of CHUNK to 2 * CHUNK - 1 commands,
// whose elements are joined as the whole array's would be.
void append_commands(std::string& out, const PlanStore& commands)
{
    size_t count = commands.size();
    if (count < 2 * CHUNK) {
        append_deeper(out, styled_array(commands, 0, count), 0, 0);
        return;
    }
    out += '[';
    for (size_t begin = 0; begin < count;) {
        size_t end = count - begin < 2 * CHUNK ? count : begin + CHUNK;
        if (begin > 0)
            out += ',';
        append_deeper(out, styled_array(commands, begin, end), 1, sizeof CLOSE - 1);
        begin = end;
    }
    out += CLOSE;
}

}  // namespace

std::string init_event_text(const PlanStore& commands, const Json::Value& partitions)
{
    Json::Value rest(Json::objectValue);
    rest["event"] = OVRIX_EVENT_DOWNLOAD_INIT;
    rest["partitions"] = partitions;
    std::string tail = event_text(rest);
    // "commands" sorts first: it goes right after the opening brace.
    std::string out = "{\n   \"commands\" : ";
    append_commands(out, commands);
    out += ',';
    out.append(tail, 1, std::string::npos);
    return out;
}
