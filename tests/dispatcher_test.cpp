// Argument decoding by the command table.
#include <gtest/gtest.h>

#include <set>

#include "commands/registry.h"
#include "dispatcher.h"

namespace qelvo {
namespace {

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

}  // namespace
}  // namespace qelvo
