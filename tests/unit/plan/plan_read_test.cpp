// Reading a plan a command at a time against reading it whole: whatever the
// text, a plan read by command holds the commands of the whole reading.
#include "plan/plan_reader.h"
#include "plan/plan_scan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Outcome of one by-command reading: whether plan_read_commands returned true, and a copy of each
// command handed to the visit, in the order they came.
struct ByCommand {
    bool read = false;
    std::vector<Json::Value> commands;
};

// Runs the by-command reader with a visit that keeps each command and always asks to go on, so any
// early end comes from the reader itself.
ByCommand read_by_command(const std::string& text)
{
    ByCommand out;
    out.read = plan_read_commands(text, [&out](Json::Value& command) {
        out.commands.push_back(command);
        return true;
    });
    return out;
}

// A text read by command must be a good plan with the same commands, of the
// same types and the same event text.
void expect_whole_reading(const std::string& text, const ByCommand& by_command)
{
    // Only a successful by-command reading is held to the whole one; a refused text may be
    // accepted or refused by plan_parse, and nothing is checked for it.
    if (!by_command.read)
        return;
    Json::Value whole;
    std::string error;
    // These fatal assertions end only this helper, not the calling test; the test is still marked
    // failed.
    ASSERT_TRUE(plan_parse(text, whole, error)) << error;
    ASSERT_EQ(by_command.commands.size(), whole.size());
    for (Json::ArrayIndex i = 0; i < whole.size(); ++i) {
        EXPECT_TRUE(by_command.commands[i] == whole[i]) << i;
        // Besides ==, the StyledWriter output of each pair is compared, so the two values must
        // also print alike.
        EXPECT_EQ(Json::StyledWriter().write(by_command.commands[i]), Json::StyledWriter().write(whole[i])) << i;
    }
}

TEST(PlanRead, LayoutsReadByCommandOrWhole)
{
    struct Case {
        const char* what;
        std::string text;
        bool by_command;
        size_t count;  // commands read by command
    };
    // by_command is what plan_read_commands must return, and count is checked only when it returns
    // true. The table bounds the by-command nesting: 200 brackets inside a member read, while 300
    // and 999 are refused.
    const Case cases[] = {
        {"empty array", "[]", true, 0},
        {"blanks around", " \t\r\n[ \n ]\r\n", true, 0},
        {"byte-order mark", "\xEF\xBB\xBF[{\"command\": \"go\"}]", true, 1},
        {"brackets and escaped quotes in strings",
         R"([{"command": "flash", "image": "a]}\"[{b", "partition": "\\"}, {"name": "}\"]"}])", true, 2},
        {"nested arrays and objects",
         R"([{"command": "x", "a": [1, [2, {"y": [], "z": {"w": {}}}]], "b": {"c": [[]]}}, {}])", true, 2},
        {"unicode escapes", R"([{"name": "\u00e9\ud83d\ude00x\u005d", "note": "\u0001\"\/\b\f\n\r\t"}])", true, 1},
        {"a control character in a text member", R"([{"name": "x"}, {"partition": "factory\u0000"}])", false, 0},
        {"comments where the reader takes them",
         "// head ]\n[ /* a ] } \" */ {\"a\": 1 /* } */, \"b\": \"//\"} // x ]\n, /**/{\"c\": 2}\r\n] // tail",
         true, 2},
        {"a block comment that starts with a slash", "/*/ ] */[{\"a\": 1}]", true, 1},
        {"a line comment at the end of the text", "[{}]\n// end", true, 1},
        {"tabs and CRLF", "[\r\n\t{\r\n\t\t\"command\"\t:\t\"go\"\r\n\t}\t,\r\n{}\r\n]\r\n", true, 2},
        {"numbers of every kind",
         R"([{"weight": 18446744073709551615, "a": -9223372036854775808, "b": 1.5e-3, "c": -0, "d": 2E10}])",
         true, 1},
        {"a number past 64 bits", R"([{"a": 18446744073709551616}])", true, 1},
        {"a number past a double", R"([{"a": 1E400}])", false, 0},
        {"an object around the commands", R"({"x": 1, "commands": [{"command": "go"}], "y": 2})", false, 0},
        {"a trailing comma", R"([{"command": "go"},])", false, 0},
        {"a trailing comma in a command", R"([{"command": "go",}])", true, 1},
        {"text after the array", R"([{"command": "go"}] more)", false, 0},
        {"a comment in an empty array", "[ /* c */ ]", false, 0},
        {"a comment before a closing bracket after a comma", "[{}, /* c */ ]", false, 0},
        {"a missing comma", R"([{"a": 1} {"b": 2}])", false, 0},
        {"an array that does not close", R"([{"a": 1})", false, 0},
        {"a string that does not close", R"([{"a": "x}])", false, 0},
        {"a comment that does not close", "[{\"a\": 1} /* ]", false, 0},
        {"a slash that starts no comment", "[{\"a\": 1} / ]", false, 0},
        {"an element that is not an object", R"([{"command": "go"}, 3])", false, 0},
        {"a member of the wrong type", R"([{"command": "flash", "weight": "ten"}])", false, 0},
        {"a comment between a name and its colon", R"([{"a" /* c */ : 1}])", false, 0},
        {"a mismatched bracket", R"([{"a": [1}])", false, 0},
        {"nesting deeper than the scan goes", "[{\"a\": " + std::string(300, '[') + std::string(300, ']') + "}]",
         false, 0},
        {"nesting at the whole reading's limit",
         "[{\"a\": " + std::string(999, '[') + std::string(999, ']') + "}]", false, 0},
        {"nesting the scan takes", "[{\"a\": " + std::string(200, '[') + std::string(200, ']') + "}]", true, 1},
        {"no text", "", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ByCommand got = read_by_command(c.text);
        EXPECT_EQ(got.read, c.by_command);
        if (got.read) {
            EXPECT_EQ(got.commands.size(), c.count);
        }
        // Called for refused cases too, where it returns at once.
        expect_whole_reading(c.text, got);
    }
}

TEST(PlanRead, StopsWhereTheVisitRefuses)
{
    size_t seen = 0;
    // Trace: a=1 gives 1<2, so go on; a=2 gives false, so the reader stops and returns false; a=3
    // is never visited, which leaves seen at 2.
    EXPECT_FALSE(plan_read_commands(R"([{"a": 1}, {"a": 2}, {"a": 3}])", [&seen](Json::Value& command) {
        ++seen;
        return command["a"].asInt() < 2;
    }));
    EXPECT_EQ(seen, 2u);
}

// ---- random plans and their mutations --------------------------------------

class PlanWriter {
public:
    // The fixed seed makes every run write the same plans and mutations, so a failing plan printed
    // to the log can be replayed.
    explicit PlanWriter(uint32_t seed) : random_(seed) {}

    std::string plan()
    {
        std::string out;
        if (chance(10))
            out += "\xEF\xBB\xBF";
        blanks(out);
        out += '[';
        // Zero to five commands; with none, a comment from blanks between the brackets makes the
        // empty-array layout the table expects to be refused.
        size_t count = pick(6);
        for (size_t i = 0; i < count; ++i) {
            // Commas go only between elements, so a written plan never has the trailing comma the
            // table refuses.
            if (i > 0) {
                blanks(out);
                out += ',';
            }
            blanks(out);
            object(out, 0);
        }
        blanks(out);
        out += ']';
        blanks(out);
        return out;
    }

    // A few random edits of `text`, biased to the bytes that matter to a scan.
    std::string mutate(std::string text)
    {
        static const char SIGNIFICANT[] = "{}[]\",:/*\\ \n\r\tu0e1-";
        size_t edits = 1 + pick(3);
        for (size_t i = 0; i < edits; ++i) {
            // pick needs n of at least one, so an empty text takes position 0, where only an
            // insert applies; a position is never past the last byte, so an insert never appends.
            size_t at = text.empty() ? 0 : pick(text.size());
            // Half the bytes come from SIGNIFICANT, without its terminating NUL, so edits hit
            // brackets, quotes, escapes and comment signs far more often than chance; the rest are
            // any byte.
            char c = chance(2) ? SIGNIFICANT[pick(sizeof SIGNIFICANT - 1)] : static_cast<char>(pick(256));
            // 0 inserts, 1 erases and 2 overwrites, the last two only on a non-empty text.
            switch (pick(3)) {
            case 0:
                text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
                break;
            case 1:
                if (!text.empty())
                    text.erase(at, 1);
                break;
            default:
                if (!text.empty())
                    text[at] = c;
                break;
            }
        }
        return text;
    }

private:
    // A uniform index from 0 to n-1; with n of zero the bound wraps to the largest size_t, so
    // callers pass n of at least one.
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }
    bool chance(size_t one_in) { return pick(one_in) == 0; }

    void blanks(std::string& out)
    {
        // The comments hold brackets, braces and a quote, and the line comment ends in its own
        // newline, so a scan that read them as code would miscount.
        static const char* const PIECES[] = {" ", "\t", "\r\n", "\n", "/* ] } \" */", "/**/", "// , ]\n", "  "};
        // One time in four, zero to three pieces; otherwise none, so most gaps are empty.
        size_t n = pick(4) == 0 ? pick(4) : 0;
        for (size_t i = 0; i < n; ++i)
            out += PIECES[pick(sizeof PIECES / sizeof *PIECES)];
    }

    void string(std::string& out)
    {
        static const char* const PIECES[] = {
            "a", "command", "flash", "]", "}", "[", "{", "\\\"", "\\\\", "\\/", "\\n", "\\t", "\\u00e9",
            "\\ud83d\\ude00", "\\u0000", "//", "/*", "*/", ",", ":", "\xC3\xA9", " ", "'",
        };
        out += '"';
        size_t n = pick(5);
        for (size_t i = 0; i < n; ++i)
            out += PIECES[pick(sizeof PIECES / sizeof *PIECES)];
        out += '"';
    }

    void scalar(std::string& out)
    {
        // Includes the largest unsigned and the smallest signed 64-bit integers, and one past the
        // largest signed one.
        static const char* const SCALARS[] = {
            "0", "17", "-3", "18446744073709551615", "9223372036854775808", "-9223372036854775808", "1.5",
            "2e3", "-0.25E-2", "true", "false", "null",
        };
        if (chance(2))
            string(out);
        else
            out += SCALARS[pick(sizeof SCALARS / sizeof *SCALARS)];
    }

    void value(std::string& out, size_t depth)
    {
        // Below depth 4, kinds 0 and 3 both give a scalar, so half the values are scalars; at
        // depth 4 all are, which keeps nesting far under the 200 brackets the table accepts.
        size_t kind = depth < 4 ? pick(4) : 0;
        if (kind == 1) {
            object(out, depth + 1);
        } else if (kind == 2) {
            out += '[';
            size_t n = pick(4);
            for (size_t i = 0; i < n; ++i) {
                if (i > 0)
                    out += chance(3) ? " , " : ",";
                value(out, depth + 1);
            }
            out += ']';
        } else {
            scalar(out);
        }
    }

    // Members the plan reader takes as texts get scalars; others any value.
    void object(std::string& out, size_t depth)
    {
        static const char* const TEXTS[] = {"\"command\"", "\"group\"", "\"image\"", "\"name\""};
        // These names hold a bracket, an escaped quote and an empty name.
        static const char* const OTHERS[] = {"\"note\"", "\"x\"", "\"a]\\\"}\"", "\"\""};
        out += '{';
        size_t n = pick(5);
        for (size_t i = 0; i < n; ++i) {
            if (i > 0) {
                out += ',';
                blanks(out);
            }
            bool text = chance(2);
            out += text ? TEXTS[pick(4)] : OTHERS[pick(4)];
            // Blanks may follow a comma or a value but never sit between a name and its colon,
            // where the table expects a comment to be refused.
            out += chance(2) ? ": " : ":";
            if (text)
                scalar(out);
            else
                value(out, depth);
            if (chance(6))
                blanks(out);
        }
        out += '}';
    }

    std::mt19937 random_;
};

// Each plain plan and four mutations of it must, when read by command, match the whole reading.
TEST(PlanRead, RandomPlansAndTheirMutationsReadAsWhole)
{
    PlanWriter writer(20240518);
    size_t read_plain = 0;
    size_t plain = 0;
    size_t read_mutated = 0;
    for (int i = 0; i < 4000; ++i) {
        std::string text = writer.plan();
        ByCommand got = read_by_command(text);
        expect_whole_reading(text, got);
        ++plain;
        read_plain += got.read;
        for (int m = 0; m < 4; ++m) {
            std::string mutated = writer.mutate(text);
            ByCommand again = read_by_command(mutated);
            expect_whole_reading(mutated, again);
            read_mutated += again.read;
        }
        // At the first failing plan, its index and text are logged and the test ends.
        if (HasFailure()) {
            ADD_FAILURE() << "plan " << i << ": " << text;
            return;
        }
    }
    // Most plans are of the plain layout, and many mutations keep it.
    EXPECT_GT(read_plain, plain / 2);
    // At least one mutation must read, or the mutated checks would compare nothing.
    EXPECT_GT(read_mutated, 0u);
}

}  // namespace
