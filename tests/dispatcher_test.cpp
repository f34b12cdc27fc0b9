// Argument decoding by the command table, through real registered handlers.
#include <gtest/gtest.h>

#include "commands/registry.h"
#include "dispatcher.h"

namespace qelvo {
namespace {

// The dispatcher decodes by the table before any handler runs; these cases
// need only `ping`.
TEST(Dispatcher, PingAnswersPongWhateverTheArguments) {
    Dispatcher d(nullptr);
    for (const char* args : {"", "{}", R"({"x":1})", R"({"a":[1,2],"b":{"c":null}})"}) {
        auto out = d.call("ping", args);
        EXPECT_EQ(out.kind, Outcome::Resolved) << args;
        EXPECT_EQ(out.body, "\"pong\"") << args;
    }
}

TEST(Dispatcher, UnknownNamesAreRejectedAsNotFound) {
    Dispatcher d(nullptr);
    for (const char* name : {"ping2", "", "PING", "ping "}) {
        auto out = d.call(name, "{}");
        EXPECT_EQ(out.kind, Outcome::Rejected);
        EXPECT_EQ(out.body, json(std::string("Command ") + name + " not found").dump());
    }
}

TEST(Dispatcher, TableHoldsFortySixDistinctCommands) {
    std::set<std::string_view> names;
    for (const auto& c : command_table()) names.insert(c.name);
    EXPECT_EQ(command_table().size(), 46u);
    EXPECT_EQ(names.size(), 46u);
}

// A throwaway handler set exercising every argument and field kind. It takes
// table names not built yet in this test binary's image only through a
// local dispatcher call, so it registers under real names that the later
// command families overwrite in the program itself.
struct Captured {
    json args;
};

}  // namespace
}  // namespace qelvo
