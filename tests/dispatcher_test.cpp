// Argument decoding by the command table: the bridge's rejection texts, the
// kinds of arguments and record fields, array-form records and duplicates.
#include "dispatcher.h"

#include <chrono>
#include <filesystem>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "commands/registry.h"
#include "support.h"

namespace qelvo {
namespace {

// Sends raw argument texts through Dispatcher, decode_arguments, ArgumentReader and ArgsScanner
// and compares the outcome with literal texts. Many decoding tests share kSpec and kRecord: decode
// applies both, rejection_of and accepted each insist on one of the two outcomes, and call_of
// wraps accepted values in a Call to try its typed getters. The tests with pieces decode a text
// whole first and expect the same outcome from it when cut. The JSON library's own parser is the
// reference for which texts are valid. The remaining tests cover the command table and the
// conversion of errors.
TEST(Dispatcher, PingAnswersPongWhateverTheArguments) {
    Dispatcher d(nullptr);
    // The empty text counts as no arguments, just like {}. A key given twice does no harm here,
    // because ping takes no notice of it.
    for (const char* args :
         {"", "{}", R"({"x":1})", R"({"a":[1,2],"b":{"c":null}})", R"({"x":1,"x":2})"}) {
        auto out = d.call("ping", args);
        EXPECT_EQ(out.kind, Outcome::Resolved) << args;
        EXPECT_EQ(out.body, "\"pong\"") << args;
    }
}

TEST(Dispatcher, UnknownNamesAreRejectedAsNotFound) {
    Dispatcher d(nullptr);
    // Names match exactly: another case or a trailing blank makes a name unknown, and so does an
    // empty one.
    for (const char* name : {"ping2", "", "PING", "ping "}) {
        auto out = d.call(name, "{}");
        EXPECT_EQ(out.kind, Outcome::Rejected);
        // The expected body goes through json so that it is a quoted JSON string, as the resolved
        // "pong" is.
        EXPECT_EQ(out.body, json(std::string("Command ") + name + " not found").dump());
    }
}

TEST(Dispatcher, TableHoldsFortySixDistinctCommands) {
    std::set<std::string_view> names;
    // The set drops repeats, so equal sizes for table and set mean that no name occurs twice. A
    // new command changes both numbers below.
    for (const auto& c : command_table()) names.insert(c.name);
    EXPECT_EQ(command_table().size(), 46u);
    EXPECT_EQ(names.size(), 46u);
}

TEST(Dispatcher, JoiningListsRefusesFaultyCommands) {
    const Handler ok = [](const Call&) { return Reply::null(); };
    const RecordSpec record = {"In", {}};
    struct Case {
        const char* what;
        std::vector<std::vector<CommandSpec>> lists;
        const char* error;
    };
    // The faults are found while joining, before a dispatcher exists. A `body` argument and a
    // record field list need each other, so the last two cases, each with one of the two, give the
    // same message.
    const Case cases[] = {
        {"a name in two lists",
         {{{"a", {}, ok}, {"b", {}, ok}}, {{"a", {}, ok}}},
         "command listed twice: a"},
        {"a name twice in one list", {{{"a", {}, ok}, {"a", {}, ok}}}, "command listed twice: a"},
        {"no handler", {{{"a", {}, nullptr}}}, "command without a handler: a"},
        {"a body argument without fields",
         {{{"a", {{"body", ArgKind::Record}}, ok}}},
         "command a: a `body` argument needs a record field list, and a field list a `body` "
         "argument"},
        {"fields without a body argument",
         {{{"a", {{"id", ArgKind::Text}}, ok, record}}},
         "command a: a `body` argument needs a record field list, and a field list a `body` "
         "argument"},
    };
    for (const auto& c : cases) {
        try {
            // A return without an exception is itself the failure, so the next line reports it
            // instead of letting the case pass unnoticed.
            join_commands(c.lists);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), c.error) << c.what;
        }
    }
    // Lists are joined in the order given, so a comes before b.
    const auto table =
        join_commands({{{"a", {}, ok}}, {{"b", {{"body", ArgKind::Record}}, ok, record}}});
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].name, "a");
    EXPECT_EQ(table[1].name, "b");
    // The handler's empty reply is written as the JSON text null.
    EXPECT_EQ(Dispatcher(nullptr, table).call("b", R"({"body":{}})").body, "null");
    // ping is an ordinary row of the standard table and not built into Dispatcher, so a dispatcher
    // with its own table does not know it.
    EXPECT_EQ(Dispatcher(nullptr, table).call("ping", "{}").kind, Outcome::Rejected);
}

// A command row with every argument kind, and a record with every field kind.
const CommandSpec kSpec = {"sample",
                           {{"id", ArgKind::Text},
                            {"body", ArgKind::Record},
                            {"key", ArgKind::OptText},
                            {"rate", ArgKind::OptInt},
                            {"bytes", ArgKind::Bytes}}};

// The order matters: a record given as an array is matched to the fields by position, and seven
// fields make the "7 elements" of the length message. The third value of only_pending is its
// default; name has none and is therefore required.
const RecordSpec kRecord = {"Sample",
                            {{"name", FieldKind::Text},
                             {"style_id", FieldKind::NullableText},
                             {"only_pending", FieldKind::Bool, true},
                             {"seed", FieldKind::OptInt64},
                             {"strength", FieldKind::OptFloat},
                             {"count", FieldKind::OptInt32},
                             {"ids", FieldKind::OptTextList}}};

std::variant<Arguments, std::string> decode(const std::string& raw) {
    return decode_arguments(kSpec, kRecord, raw);
}

// An unexpected acceptance is recorded as a failure and an empty text returned, so the loop over
// the cases goes on to the next one.
std::string rejection_of(const std::string& raw) {
    auto out = decode(raw);
    if (auto* text = std::get_if<std::string>(&out)) return *text;
    ADD_FAILURE() << "accepted: " << raw;
    return {};
}

// The opposite of rejection_of: a rejection is reported with its text, and empty Arguments let the
// test run on.
Arguments accepted(const std::string& raw) {
    auto out = decode(raw);
    if (auto* args = std::get_if<Arguments>(&out)) return *args;
    ADD_FAILURE() << raw << " -> " << std::get<std::string>(out);
    return {};
}

// Byte arguments travel beside the JSON values in a map of their own, so both parts must be handed
// to the Call.
Call call_of(const Arguments& args) { return Call("sample", args.values, nullptr, args.bytes); }

TEST(DecodeArguments, RejectionsNameTheFirstBadKeyInTableOrder) {
    struct Case {
        std::string raw;
        std::string text;
    };
    // A valid rest of the arguments, added where another key is under test, so that the key in
    // question is the sole bad one.
    const std::string body = R"("body":{"name":"n"},"bytes":[])";
    // "Invalid type" is for a value of the wrong kind, "invalid value" for an integer out of
    // range. 5.0 and 1e2 are of the wrong kind for an integer although they are whole numbers.
    // 9223372036854775808 and 2147483648 are one past the largest i64 and i32, -2147483649 one
    // below the smallest i32, and 256 one past u8. An array with 8 values is too long for 7
    // fields. The last two texts, an array and a cut-off object, share a message that names no
    // key.
    const std::vector<Case> cases = {
        {R"({})", "invalid args `id` for command `sample`: command sample missing required key id"},
        // Table order decides: `id` before `body` even when both are bad.
        {R"({"bytes":[],"body":5})",
         "invalid args `id` for command `sample`: command sample missing required key id"},
        {R"({"id":null,)" + body + "}",
         "invalid args `id` for command `sample`: invalid type: null, expected a string"},
        {R"({"id":7,)" + body + "}",
         "invalid args `id` for command `sample`: invalid type: integer `7`, expected a string"},
        {R"({"id":"a","bytes":[]})",
         "invalid args `body` for command `sample`: command sample missing required key body"},
        {R"({"id":"a","body":"x","bytes":[]})",
         "invalid args `body` for command `sample`: invalid type: string \"x\", expected struct "
         "Sample"},
        {R"({"id":"a","body":{},"bytes":[]})",
         "invalid args `body` for command `sample`: missing field `name`"},
        {R"({"id":"a","body":{"name":"n","only_pending":null},"bytes":[]})",
         "invalid args `body` for command `sample`: invalid type: null, expected a boolean"},
        {R"({"id":"a","body":{"name":"n","seed":5.0},"bytes":[]})",
         "invalid args `body` for command `sample`: invalid type: floating point `5.0`, expected "
         "i64"},
        {R"({"id":"a","body":{"name":"n","seed":9223372036854775808},"bytes":[]})",
         "invalid args `body` for command `sample`: invalid value: integer "
         "`9223372036854775808`, expected i64"},
        {R"({"id":"a","body":{"name":"n","count":2147483648},"bytes":[]})",
         "invalid args `body` for command `sample`: invalid value: integer `2147483648`, expected "
         "i32"},
        {R"({"id":"a","body":{"name":"n","style_id":3},"bytes":[]})",
         "invalid args `body` for command `sample`: invalid type: integer `3`, expected a string"},
        {R"({"id":"a","body":{"name":"n","ids":["x",1]},"bytes":[]})",
         "invalid args `body` for command `sample`: invalid type: integer `1`, expected a string"},
        {R"({"id":"a","body":{"name":"n","name":"m"},"bytes":[]})",
         "invalid args `body` for command `sample`: duplicate field `name`"},
        {R"({"id":"a","body":["n",null,true,1,0.5,2,[],"extra"],"bytes":[]})",
         "invalid args `body` for command `sample`: invalid length 8, expected struct Sample with "
         "7 elements"},
        {R"({"id":"a",)" + body + R"(,"rate":1e2})",
         "invalid args `rate` for command `sample`: invalid type: floating point `100.0`, expected "
         "i32"},
        {R"({"id":"a",)" + body + R"(,"rate":-2147483649})",
         "invalid args `rate` for command `sample`: invalid value: integer `-2147483649`, expected "
         "i32"},
        {R"({"id":"a","body":{"name":"n"},"bytes":[0,256]})",
         "invalid args `bytes` for command `sample`: invalid value: integer `256`, expected u8"},
        {R"({"id":"a","body":{"name":"n"},"bytes":[-1]})",
         "invalid args `bytes` for command `sample`: invalid value: integer `-1`, expected u8"},
        {R"({"id":"a","body":{"name":"n"},"bytes":[1.5]})",
         "invalid args `bytes` for command `sample`: invalid type: floating point `1.5`, expected "
         "u8"},
        {R"({"id":"a","body":{"name":"n"},"bytes":null})",
         "invalid args `bytes` for command `sample`: invalid type: null, expected a sequence"},
        {R"({"id":"a","id":"b",)" + body + "}",
         "invalid args `id` for command `sample`: duplicate field `id`"},
        {R"([1,2])", "invalid args for command `sample`: the arguments are not a JSON object"},
        {R"({"id":)", "invalid args for command `sample`: the arguments are not a JSON object"},
    };
    for (const auto& c : cases) EXPECT_EQ(rejection_of(c.raw), c.text) << c.raw;
}

TEST(DecodeArguments, OptionalArgumentsAbsentOrNullMeanNone) {
    // Each extra is spliced in before the closing brace: first nothing, so both keys are absent,
    // then both as null. The getters must not tell these apart.
    for (const char* extra : {"", R"(,"key":null,"rate":null)"}) {
        auto args =
            accepted(std::string(R"({"id":"a","body":{"name":"n"},"bytes":[])") + extra + "}");
        Call call = call_of(args);
        EXPECT_EQ(call.opt_text("key"), std::nullopt);
        EXPECT_EQ(call.opt_int("rate"), std::nullopt);
    }
    // 0 and 255 are the two ends of the byte range. The undeclared key x is accepted but dropped,
    // as the last check of this test shows.
    auto args =
        accepted(R"({"id":"a","body":{"name":"n"},"bytes":[0,255],"key":"k","rate":-5,"x":1})");
    Call call = call_of(args);
    EXPECT_EQ(call.opt_text("key"), "k");
    EXPECT_EQ(call.opt_int("rate"), -5);
    // The length is given because the first byte is zero, which would otherwise end the literal
    // and leave an empty string.
    EXPECT_EQ(call.bytes("bytes"), std::string("\x00\xff", 2));
    EXPECT_FALSE(args.values.contains("x"));
}

TEST(DecodeArguments, RecordFieldsKeepTheirThreeStatesAndDefaults) {
    // Absent key: the field is absent (and a Bool takes its default).
    auto absent = call_of(accepted(R"({"id":"a","body":{"name":"","zzz":1},"bytes":[]})")).record();
    // An empty text is a value and satisfies a required field; leaving the key out would not.
    EXPECT_EQ(absent.text("name"), "");
    // The outer optional is empty: the field was not sent. A null that was sent gives a filled
    // outer optional around an empty inner one, as checked further down, so an update can tell
    // "leave alone" from "clear".
    EXPECT_EQ(absent.nullable_text("style_id"), std::nullopt);
    EXPECT_TRUE(absent.boolean("only_pending"));
    EXPECT_FALSE(absent.has("zzz"));

    auto args = accepted(
        R"({"id":"a","body":{"name":"n","style_id":null,"only_pending":false,"seed":-9223372036854775808,"strength":1,"ids":["p","q"]},"bytes":[]})");
    auto given = call_of(args).record();
    // Must hold before the next line dereferences the outer optional, hence ASSERT.
    ASSERT_TRUE(given.nullable_text("style_id").has_value());
    EXPECT_EQ(*given.nullable_text("style_id"), std::nullopt);  // present null: clear
    EXPECT_FALSE(given.boolean("only_pending"));
    // The smallest i64 has to come through unchanged; together with the rejection of
    // 9223372036854775808 this covers both ends of the range.
    EXPECT_EQ(given.opt_int("seed"), std::numeric_limits<int64_t>::min());
    // An integer is accepted for a float field, whereas a float such as 5.0 is refused for an
    // integer field.
    EXPECT_EQ(given.opt_float("strength"), 1.0);
    EXPECT_EQ(given.opt_text_list("ids"), (std::vector<std::string>{"p", "q"}));

    // The same record as an array of field values in declaration order;
    // missing trailing values take their defaults.
    auto arr = call_of(accepted(R"({"id":"a","body":["n",""],"bytes":[]})")).record();
    EXPECT_EQ(arr.text("name"), "n");
    // The second array value fills style_id, the second declared field. The empty string there is
    // a value, neither null nor absent.
    EXPECT_EQ(arr.nullable_text("style_id"), std::optional<std::string>(""));
    EXPECT_TRUE(arr.boolean("only_pending"));
    EXPECT_EQ(arr.opt_int("seed"), std::nullopt);
}

TEST(DecodeArguments, DuplicatesOutsideTheCommandsArgumentsAreIgnored) {
    // The repeated k lies inside an argument that the command does not declare, so the text is
    // accepted.
    auto args = accepted(R"({"id":"a","body":{"name":"n"},"bytes":[],"other":{"k":1,"k":2}})");
    EXPECT_EQ(args.values["id"], "a");
    // A duplicate nested in an ignored key of the record still rejects: the
    // record's own object holds it.
    EXPECT_EQ(rejection_of(R"({"id":"a","body":{"name":"n","x":{"k":1,"k":2}},"bytes":[]})"),
              "invalid args `body` for command `sample`: duplicate field `k`");
}

TEST(DecodeArguments, TextFieldWithADefaultMayBeLeftOutButNotNull) {
    const RecordSpec record = {
        "Ratio", {{"note", FieldKind::OptText}, {"aspect_ratio", FieldKind::Text, json("1:1")}}};
    const CommandSpec command = {"ratio", {{"body", ArgKind::Record}}};
    // The two ways to leave the field out: an object without the key, and an array that ends after
    // note. Both must yield the default 1:1.
    for (const char* raw : {R"({"body":{}})", R"({"body":["n"]})"}) {
        auto out = decode_arguments(command, record, raw);
        ASSERT_TRUE(std::holds_alternative<Arguments>(out)) << raw;
        EXPECT_EQ(std::get<Arguments>(out).values["body"]["aspect_ratio"], "1:1") << raw;
    }
    // An empty string was given by the caller, so the default must not replace it.
    EXPECT_EQ(
        std::get<Arguments>(decode_arguments(command, record, R"({"body":{"aspect_ratio":""}})"))
            .values["body"]["aspect_ratio"],
        "");
    // A default covers an absent key alone; an explicit null is still of the wrong type for a Text
    // field.
    EXPECT_EQ(std::get<std::string>(
                  decode_arguments(command, record, R"({"body":{"aspect_ratio":null}})")),
              "invalid args `body` for command `ratio`: invalid type: null, expected a string");
}

// The argument text arrives in pieces of any size; the outcome never depends
// on where they are cut, and a text is refused exactly when the strict JSON
// parser refuses it (or it is no object).
TEST(DecodeArguments, PiecesAndSyntaxAgreeWithTheStrictParser) {
    // One ordinary and one byte argument, since the two are read by different rules. Without a
    // record, nullopt stands for the field list in the calls below.
    const CommandSpec command = {"sample", {{"id", ArgKind::OptText}, {"bytes", ArgKind::Bytes}}};
    // Covers a byte order mark at the start and elsewhere, misplaced commas and signs, bad numbers
    // and escapes, brackets inside strings, and zero bytes. Texts with a zero byte carry an
    // explicit length, because a plain literal would be cut off there.
    std::vector<std::string> texts = {
        "",
        " \n\t ",
        "{}",
        "\xEF\xBB\xBF{\"bytes\":[1]}",
        "\xEF\xBB\xBF",
        " \xEF\xBB\xBF{}",
        "\xEF\xBB{}",
        R"({"bytes":[1,2,3]})",
        R"({"bytes":[]} )",
        R"({"bytes":[1,2,]})",
        R"({"bytes":[,1]})",
        R"({"bytes":[01]})",
        R"({"bytes":[00]})",
        R"({"bytes":[1 2]})",
        R"({"bytes":[1]2})",
        R"({"bytes":[-]})",
        R"({"bytes":[+1]})",
        R"({"bytes":[.5]})",
        R"({"bytes":[1.]})",
        R"({"bytes":[1e]})",
        R"({"bytes":[1true]})",
        R"({"bytes":[tru]})",
        R"({"bytes":[1],})",
        R"({"bytes":[1]}x)",
        R"({"bytes":[1])",
        R"({"bytes":[1)",
        R"({"bytes":[1,"a\"],]"]})",
        R"({"bytes":["\u00"]})",
        R"({"bytes":["\ud800"]})",
        R"({"bytes":["\ud83d\ude00"],"id":"x"})",
        "{\"bytes\":[\"\x01\"]}",
        "{\"bytes\":[\"\xff\"]}",
        R"({"bytes":[{"a":[1,{"b":"}"}]}]})",
        R"({"bytes":[[}]})",
        R"({"id":"a" "bytes":[1]})",
        R"({"id":"a",,"bytes":[1]})",
        R"({"id":"a":"bytes"})",
        R"({"id":1e999,"bytes":[1]})",
        R"({"id":-,"bytes":[1]})",
        R"({"i\u0064":"x","bytes":[1]})",
        R"({id:"x"})",
        R"({"id":"x")",
        R"([1])",
        R"("x")",
        "{\"bytes\":\xEF\xBB\xBF[1]}",
        "{\"id\":\xEF\xBB\xBF\"x\"}",
        R"({"bytes":[99999999999999999999999]})",
        R"({"bytes":[-9223372036854775809]})",
        R"({"bytes":[1,-0.0,2]})",
        R"({"bytes":[1],"bytes":[2]})",
        R"({"id":"a","bytes":[1],"id":"b"})",
        std::string("{\"bytes\":[1]}\0x", 15),
        std::string("{\"id\":1\0}", 9),
        std::string("{\"id\":\"a\0\"}", 11),
        std::string("\0{}", 3),
        std::string(" \0", 2),
        // Runs of plain elements, as most writers give them, ended by each
        // kind of element the run leaves to the general rules.
        R"({"bytes":[1,22,255,0,9,10,99,100,199,200,249,250,254,255,7]})",
        R"({"bytes":[10,20,30,256,1,2,3]})",
        R"({"bytes":[10,20,30,1000,1,2,3]})",
        R"({"bytes":[10,20,30,1234567,1,2,3]})",
        R"({"bytes":[10,20,30,012,1,2,3]})",
        R"({"bytes":[10,20,30,0,00,1,2,3]})",
        R"({"bytes":[10,20,30,1.5,1,2,3]})",
        R"({"bytes":[10,20,30,1e1,1,2,3]})",
        R"({"bytes":[10,20,30,-1,1,2,3]})",
        R"({"bytes":[10,20,30,-0,1,2,3]})",
        R"({"bytes":[10,20,30,"7",1,2,3]})",
        R"({"bytes":[10,20,30, 4 ,5,6,7,8]})",
        R"({"bytes":[10,20,30,,1,2,3]})",
        R"({"bytes":[10,20,30,]})",
        R"({"bytes":[10,20,300]})",
        R"({"bytes":[10,20,30]})",
        R"({"bytes":[10,20,3a,4,5,6]})",
        // White space of every kind around elements and commas, and where
        // it breaks the syntax.
        "{\"bytes\": [\n  1,\n  22\t,\r\n255 , 0\n]\n}",
        "{\"bytes\":[ ]}",
        "{\"bytes\":[\n]}",
        "{\"bytes\":[1 , ,2]}",
        "{\"bytes\":[ ,1]}",
        "{\"bytes\":[1, ]}",
        "{\"bytes\":[2 5 5]}",
        "{\"bytes\":[0 1]}",
        "{\"bytes\":[25\n5]}",
        "{\"bytes\":[1,\f2]}",
        "{\"bytes\":[1,\v2]}",
        "{\"bytes\":[1,\xC2\xA0"
        "2]}",
        "{\"bytes\":[1," + std::string(100, ' ') + "2" + std::string(70, '\n') + ",3]}",
    };
    // Tokens longer than a piece, and a long run of elements.
    std::string runs;
    // 11 characters and 4 elements per turn make 22000 characters in all, so the run stretches
    // over several pieces even when they are 5000 long.
    for (int i = 0; i < 2000; ++i) runs += "1,22,255,0,";
    // Each kind of element the run leaves to the general rules, after a run
    // long enough to be read many characters at once.
    std::string run;
    // 60 elements in 210 characters, which keeps the texts built from it below the limit of 300
    // used for cutting at every place.
    for (int i = 0; i < 30; ++i) run += "10,200,";
    // The empty string leaves two commas in a row, and "]" closes the array early. Form feed,
    // vertical tab and the no-break space are not white space in JSON. The literal for the latter
    // is split because a hex escape would otherwise take the digit 2 as part of itself.
    const std::vector<std::string> odds = {"256",
                                           "1000",
                                           "012",
                                           "00",
                                           "1.5",
                                           "1e1",
                                           "-1",
                                           "-0",
                                           "\"7\"",
                                           " 4 ",
                                           "",
                                           "3a",
                                           "2 ",
                                           "]",
                                           "2 5",
                                           "1\n0",
                                           "\f2",
                                           "2\v",
                                           "\xC2\xA0"
                                           "2"};
    for (const auto& odd : odds) texts.push_back("{\"bytes\":[" + run + odd + ",1,2,3]}");
    // The same in the white space other writers put around the commas: the
    // elements are read alike, and a bad one is refused with the same text.
    const std::vector<std::string> separators = {", ", ",\n    ", " ,\t", "\r\n,\r\n",
                                                 "  ,  \n\n\t  "};
    std::vector<std::pair<std::string, std::string>> alike;  // a text, and its compact twin
    for (const auto& sep : separators) {
        std::string spaced;
        for (int i = 0; i < 30; ++i) spaced += "10" + sep + "200" + sep;
        for (const auto& odd : odds) {
            // Long runs before and after: the odd one may open a block.
            auto text = "{\"bytes\": [" + sep.substr(sep.find(',') + 1) + spaced + odd + sep +
                        spaced + "1]}";
            texts.push_back(text);
            // An odd element that contains a blank or a newline gets no twin, because the twin is
            // meant to be free of JSON white space.
            if (odd.find_first_of(" \n") == std::string::npos)
                alike.emplace_back(text, "{\"bytes\":[" + run + odd + "," + run + "1]}");
        }
    }
    // The string of 9000 characters is longer than the largest piece of 5000, so the reader has to
    // carry an unfinished token across several feeds; the key of 4500 does the same for pieces of
    // 4099.
    texts.push_back("{\"" + std::string(4500, 'k') + "\":1,\"id\":\"" + std::string(9000, 'x') +
                    "\",\"bytes\":[" + runs + "7]}");
    const std::string not_object =
        "invalid args for command `sample`: the arguments are not a JSON object";
    // Turns either result into one text, so that two decodings compare with a plain ==. Byte
    // arguments come last, as decimal numbers after the dumped values.
    auto outcome = [](const std::variant<Arguments, std::string>& out) {
        if (auto* text = std::get_if<std::string>(&out)) return "rejected: " + *text;
        const auto& args = std::get<Arguments>(out);
        std::string text = "accepted: " + args.values.dump();
        for (const auto& [key, bytes] : args.bytes) {
            text += " " + key + ":";
            // unsigned char matters: with a signed char the byte 255 would be printed as -1.
            for (unsigned char b : bytes) text += " " + std::to_string(b);
        }
        return text;
    };
    for (const auto& text : texts) {
        const std::string whole = outcome(decode_arguments(command, std::nullopt, text));
        // The one deliberate difference from the strict parser: it refuses a text of white space,
        // while the reader treats it as no arguments and goes on to look for missing keys.
        const bool blank = text.find_first_not_of(" \t\r\n") == std::string::npos;
        // The false makes the parser return a discarded value for bad syntax where it would
        // otherwise throw.
        const auto strict = json::parse(text, nullptr, false);
        const bool refused = !blank && (strict.is_discarded() || !strict.is_object());
        // Compares two truth values, so it fails in both directions: a bad text let through and a
        // good one refused. A refusal for another reason, such as a duplicate or a missing key,
        // does not count as refused here.
        EXPECT_EQ(whole == "rejected: " + not_object, refused) << text << " -> " << whole;
        // An accepted byte array holds what the strict parser reads.
        if (whole.rfind("accepted", 0) == 0 && strict.is_object() && strict.contains("bytes")) {
            std::string expected = " bytes:";
            for (const auto& b : strict["bytes"]) expected += " " + std::to_string(b.get<int>());
            // The rest of the text can be compared as a whole because the bytes stand at its end
            // and this command has a single byte argument.
            EXPECT_EQ(whole.substr(whole.find(" bytes:")), expected) << text;
        }
        // Even pieces, and a small piece before each large one; pieces long
        // enough to be read many characters at once, cut at changing places.
        for (const auto& pieces : std::vector<std::vector<size_t>>{
                 {1}, {2}, {3}, {5}, {8}, {3, 5000}, {64}, {67}, {129, 4099}}) {
            ArgumentReader reader(command, std::nullopt);
            size_t at = 0;
            // The sizes are used in turn: {3, 5000} feeds 3, 5000, 3, 5000 characters and so on
            // until the text is used up. substr shortens the last piece.
            for (size_t i = 0; at < text.size(); ++i) {
                const size_t n = pieces[i % pieces.size()];
                reader.feed(text.substr(at, n));
                at += n;
            }
            // finish is called once, after the last piece. The message shows at most 200
            // characters, since some of these texts run to thousands.
            EXPECT_EQ(outcome(reader.finish()), whole)
                << text.substr(0, 200) << " in pieces of " << pieces.back();
        }
    }
    // White space must affect neither the decoded bytes nor the wording of a refusal, so the
    // spaced text and its compact twin have to agree completely.
    for (const auto& [text, twin] : alike)
        EXPECT_EQ(outcome(decode_arguments(command, std::nullopt, text)),
                  outcome(decode_arguments(command, std::nullopt, twin)))
            << text;
    // Short texts cut once at every place, white space runs among them.
    for (const auto& text : texts) {
        // Every place to cut means another full decoding, so the work grows with the square of the
        // length. Longer texts have been covered by the fixed piece sizes above.
        if (text.size() > 300) continue;
        const std::string whole = outcome(decode_arguments(command, std::nullopt, text));
        // Runs from 1 to size - 1, so neither of the two pieces is empty; texts of one character
        // or none are not cut.
        for (size_t at = 1; at < text.size(); ++at) {
            ArgumentReader reader(command, std::nullopt);
            reader.feed(text.substr(0, at));
            reader.feed(text.substr(at));
            EXPECT_EQ(outcome(reader.finish()), whole) << text << " cut at " << at;
        }
    }
    // What some of them decode to.
    auto decoded = [&](const std::string& text) {
        return outcome(decode_arguments(command, std::nullopt, text));
    };
    const std::string bad = "rejected: invalid args `bytes` for command `sample`: ";
    // The escaped quote, the bracket and the comma belong to the string and must not end the
    // element or the array.
    EXPECT_EQ(decoded(R"({"bytes":[1,"a\"],]"]})"),
              bad + R"(invalid type: string "a\"],]", expected u8)");
    // The number is too large for a 64-bit integer, so it is read as floating point and reported
    // as the wrong type, not as out of range.
    EXPECT_EQ(decoded(R"({"bytes":[99999999999999999999999]})"),
              bad + "invalid type: floating point `9.999999999999999e+22`, expected u8");
    EXPECT_EQ(decoded(R"({"bytes":[1],"bytes":[2]})"), bad + "duplicate field `bytes`");
    // Written with a fraction, negative zero is floating point and refused; the -0 in the next
    // check is an integer and becomes the byte 0.
    EXPECT_EQ(decoded(R"({"bytes":[1,-0.0,2]})"),
              bad + "invalid type: floating point `-0.0`, expected u8");
    EXPECT_EQ(decoded(R"({"i\u0064":"x","bytes":[ 1 , -0,255]})"),
              R"(accepted: {"id":"x"} bytes: 1 0 255)");
    EXPECT_EQ(decoded(R"({"id":"a","bytes":[1],"id":"b"})"),
              "rejected: invalid args `id` for command `sample`: duplicate field `id`");
}

// Whatever the text, what the reader holds is bounded: each parsed value
// costs tens of bytes (and nested objects a parse time that grows with the
// square of their number), and each byte argument holds a buffer, a file
// and its writer.
TEST(ArgumentReader, HeldValuesAndRepeatedByteArgumentsAreBounded) {
    const CommandSpec command = {"sample", {{"id", ArgKind::OptText}, {"bytes", ArgKind::Bytes}}};
    // Puts the item n times between open and close, with commas between the items and none before
    // the first.
    auto repeat = [](const std::string& open, const std::string& item, size_t n,
                     const std::string& close) {
        std::string text = open;
        for (size_t i = 0; i < n; ++i) text += (i ? "," : "") + item;
        return text + close;
    };
    const std::string over = "invalid args for command `sample`: the arguments hold more than " +
                             std::to_string(kMaxJsonValues) + " JSON values";
    struct Case {
        std::string name, text;
        bool refused;
    };
    // The count behind the two number cases, with K for the cap: K - 2 elements have K - 3 commas,
    // and two members and the pad array add 3, which gives exactly K and is accepted. One more
    // element makes K + 1. For the objects, K / 2 - 10 pairs of object and comma stay a little
    // below K.
    const std::vector<Case> cases = {
        {"empty arrays past the cap", repeat(R"({"id":[)", "[]", kMaxJsonValues, "]}"), true},
        {"empty objects past the cap", repeat(R"({"pad":[)", "{}", 2 * kMaxJsonValues, "]}"), true},
        {"members past the cap", repeat("{", R"("a":0)", kMaxJsonValues + 1, "}"), true},
        // Each member, the array and a comma before each element but the first.
        {"numbers in an array at the cap",
         repeat(R"({"bytes":[],"pad":[)", "0", kMaxJsonValues - 2, "]}"), false},
        {"numbers in an array one past the cap",
         repeat(R"({"bytes":[],"pad":[)", "0", kMaxJsonValues - 1, "]}"), true},
        // An empty object and its comma count two.
        {"objects under the cap",
         repeat(R"({"bytes":[],"pad":[)", "{}", kMaxJsonValues / 2 - 10, "]}"), false},
        // Byte arrays are decoded, not held as values.
        {"a long byte array", repeat(R"({"bytes":[)", "7", 4 * kMaxJsonValues, "]}"), false},
    };
    for (const auto& c : cases) {
        // A steady clock is not moved by changes to the system time, so the limit measures real
        // elapsed time.
        const auto started = std::chrono::steady_clock::now();
        ArgumentReader reader(command, std::nullopt);
        // Fed in blocks of 65536 characters, so the count has to add up across many calls.
        for (size_t at = 0; at < c.text.size(); at += 65536) reader.feed(c.text.substr(at, 65536));
        // Asked before finish, so the flag is already known while input is still arriving and a
        // caller can stop feeding.
        EXPECT_EQ(reader.too_many_values(), c.refused) << c.name;
        auto out = reader.finish();
        if (c.refused)
            EXPECT_EQ(std::get<std::string>(out), over) << c.name;
        else
            EXPECT_TRUE(std::holds_alternative<Arguments>(out)) << c.name;
        // A hang, not a slow machine, breaks this.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60)) << c.name;
    }

    // A byte key given again in the JSON keeps no bytes: it is refused as a
    // duplicate anyway.
    ArgsScanner scanner({"bytes"}, [](const json&) { return std::nullopt; });
    scanner.feed(R"({"bytes":[1,2],"bytes":[3,4],"bytes":[5]})");
    ASSERT_TRUE(scanner.finish());
    // All three occurrences are listed, which is how the duplicate can be noticed later; the first
    // alone keeps its bytes. ASSERT guards the indexing below.
    ASSERT_EQ(scanner.values().size(), 3u);
    EXPECT_EQ(scanner.values()[0].bytes, "\x01\x02");
    EXPECT_EQ(scanner.values()[1].bytes, "");
    EXPECT_EQ(scanner.values()[2].bytes, "");

    // A file part given again gets no sink, so no spool file or writer.
    test::TempDir dir;
    ArgumentReader reader(command, std::nullopt);
    // With a folder set, a byte argument may arrive as a file part beside the JSON text, which is
    // why the JSON fed next is an empty object.
    reader.spool_into(dir.path());
    reader.feed("{}");
    auto files = [&] {
        return std::distance(std::filesystem::directory_iterator(dir.path()),
                             std::filesystem::directory_iterator());
    };
    ASSERT_NE(reader.file_part("bytes"), nullptr);
    // Counted after the first part has its sink, so what that one creates is the baseline for the
    // 200 repeats.
    const auto one = files();
    // The result is tested before use because a repeated part may get a null sink.
    for (int i = 0; i < 200; ++i)
        if (ByteSink* sink = reader.file_part("bytes")) sink->append("x");
    EXPECT_EQ(files(), one);
    // The repeats are counted even though they stored nothing, and the message is the same as for
    // a key repeated in the JSON.
    EXPECT_EQ(std::get<std::string>(reader.finish()),
              "invalid args `bytes` for command `sample`: duplicate field `bytes`");
}

TEST(Dispatcher, EscapingExceptionsBecomeAppErrorsNeverCrashes) {
    struct Case {
        std::function<Reply()> body;
        Outcome::Kind kind;
        std::string text;
    };
    // An application error keeps its own message and code. Another standard exception gets a fixed
    // prefix before its what() and the code "error". The thrown 42 has no text to read, so a fixed
    // one stands in. All three are Failed, not the Rejected of an unknown command.
    const std::vector<Case> cases = {
        {[]() -> Reply { return json("ok"); }, Outcome::Resolved, R"("ok")"},
        {[]() -> Reply { throw not_found("项目不存在"); }, Outcome::Failed,
         R"({"message":"项目不存在","code":"not_found"})"},
        {[]() -> Reply { throw std::runtime_error("boom"); }, Outcome::Failed,
         R"({"message":"内部错误: boom","code":"error"})"},
        {[]() -> Reply { throw 42; }, Outcome::Failed,
         R"({"message":"内部错误: 未知异常","code":"error"})"},
    };
    for (const auto& c : cases) {
        auto out = run_guarded(c.body);
        EXPECT_EQ(out.kind, c.kind);
        EXPECT_EQ(out.body, c.text);
    }
}

TEST(AppError, JsonTextAndDebugForms) {
    auto e = AppError::make("项目不存在", "not_found");
    EXPECT_EQ(dump(e.to_json()), R"({"message":"项目不存在","code":"not_found"})");
    EXPECT_EQ(e.text(), "项目不存在");
    EXPECT_EQ(e.debug(), R"(AppError { message: "项目不存在", code: "not_found" })");
    // The step name is followed by a fixed ending and then the detail; an empty detail still
    // leaves the colon and the blank at the end.
    EXPECT_EQ(step_error("db 自检", "").message, "db 自检失败: ");
    // make takes any code as it is and does not check it against a list.
    EXPECT_EQ(AppError::make("x", "odd_code").code, "odd_code");
}

}  // namespace
}  // namespace qelvo
