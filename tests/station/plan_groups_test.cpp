// The factory guard's reading of a plan: the commands it cannot leave out by
// their group, which start nothing.
#include "plan_groups.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PlanGroups, FactoryCommandsWithoutAGroupTheStartCanNameAreUnguarded)
{
    struct Case {
        const char* what;
        std::string group;  // JSON text of the factory erase's group; empty: none
        QString unguarded;
    };
    const Case cases[] = {
        {"no group", "", "command 1 names factory_a and has no group"},
        {"the empty text", R"("")", "command 1 names factory_a and has no group"},
        {"a byte that is no UTF-8", "\"f\xff\"", "command 1 names factory_a in a group that is no UTF-8 text"},
        {"half a surrogate pair", R"("\udc00")", "command 1 names factory_a in a group that is no UTF-8 text"},
        {"UTF-8 text", R"("\u00e9")", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string erase = R"({"command": "erase", "partition": "factory_a")";
        if (!c.group.empty())
            erase += R"(, "group": )" + c.group;
        std::string plan = R"([{"command": "erase", "partition": "boot", "group": ""}, )" + erase + "}]";
        PlanGroups groups = plan_groups(plan, STARTUP_GROUP_NAMES);
        EXPECT_TRUE(groups.readable);
        EXPECT_TRUE(groups.found);
        EXPECT_EQ(groups.unguarded, c.unguarded);
        EXPECT_EQ(groups.groups.isEmpty(), !c.unguarded.isEmpty());
    }
}

}  // namespace
