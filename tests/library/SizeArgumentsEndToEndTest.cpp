// Size and count arguments in a real run: a game written by the game builder,
// run by the runscript tool as a process, calls the array, buffer, list and
// string built-ins with the size the command line gives. A size past what the
// built-in can hold ends the run with that built-in's error naming the value
// as given; it is never wrapped to 32 bits (2^32 + 3 is not 3) and never
// answered with an empty or short result.
#include <string>

#include "RunScriptFixture.h"

namespace {

std::string SizeArgumentsNumber(const char* value)
{
    return std::string(" push.d ") + value + "\n conv.d.v\n";
}

// A script of two runs of the call: one with argument 1 (an ordinary size,
// whose answer is printed) and then one with argument 0 (the size under test,
// whose answer is the result). SIZE in the call stands for the size.
std::string Entry(const std::string& name, const std::string& call)
{
    auto with = [&call](const char* size) {
        std::string body = call;
        for (size_t at = body.find("SIZE"); at != std::string::npos; at = body.find("SIZE"))
            body.replace(at, 4, std::string(" push.v -13 $#") + size + "$\n");
        return body;
    };
    return "code " + name + " args 2\n" + with("1") + " call.i show_debug_message 1\n popz.v\n" + with("0") +
           " ret.v\nend\nscript " + name + " " + name + "\n";
}

// Each call answers what the built-in made: a length, a size, a byte or a
// text. Script names differ from the built-ins' (a script of a built-in's name
// would be called in its place).
std::string SizeArgumentsGame()
{
    const std::string array = SizeArgumentsNumber("2") + " call.i array_create 1\n pop.v.v global $a$\n";
    const std::string length = " push.v global $a$\n call.i array_length 1\n";
    // buffer_create(8, buffer_fixed, 1)
    const std::string buffer = SizeArgumentsNumber("1") + SizeArgumentsNumber("0") + SizeArgumentsNumber("8") + " call.i buffer_create 3\n pop.v.v global $b$\n";
    return std::string("header\n version 17\nend\n") +
           Entry("create", "SIZE call.i array_create 1\n call.i array_length 1\n") +
           Entry("resize", array + "SIZE push.v global $a$\n call.i array_resize 2\n popz.v\n" + length) +
           // array_insert(a, size, 7)
           Entry("insert", array + SizeArgumentsNumber("7") + "SIZE push.v global $a$\n call.i array_insert 3\n popz.v\n" + length) +
           // buffer_create(size, buffer_grow, 1)
           Entry("new_buffer", SizeArgumentsNumber("1") + SizeArgumentsNumber("1") + "SIZE call.i buffer_create 3\n call.i buffer_get_size 1\n") +
           Entry("resize_buffer", buffer + "SIZE push.v global $b$\n call.i buffer_resize 2\n popz.v\n"
                                  " push.v global $b$\n call.i buffer_get_size 1\n") +
           // buffer_fill(b, 0, buffer_u8, 1, size), then the last byte
           Entry("fill_buffer", buffer + "SIZE" + SizeArgumentsNumber("1") + SizeArgumentsNumber("1") + SizeArgumentsNumber("0") +
                                " push.v global $b$\n call.i buffer_fill 5\n popz.v\n" + SizeArgumentsNumber("1") + SizeArgumentsNumber("7") +
                                " push.v global $b$\n call.i buffer_peek 3\n") +
           // ds_list_set(l, size, 5)
           Entry("list_set", " call.i ds_list_create 0\n pop.v.v global $l$\n" + SizeArgumentsNumber("5") +
                             "SIZE push.v global $l$\n call.i ds_list_set 3\n popz.v\n push.v global $l$\n"
                             " call.i ds_list_size 1\n") +
           Entry("repeat", "SIZE push.s \"ab\"\n conv.s.v\n call.i string_repeat 2\n call.i string_byte_length 1\n") +
           // string_format(1, size, 2) and string_format(1, 0, size)
           Entry("format_width", SizeArgumentsNumber("2") + "SIZE" + SizeArgumentsNumber("1") + " call.i string_format 3\n"
                                 " call.i string_byte_length 1\n") +
           Entry("format_decimals", "SIZE" + SizeArgumentsNumber("0") + SizeArgumentsNumber("1") + " call.i string_format 3\n"
                                    " call.i string_byte_length 1\n") +
           // string_copy("abcdef", 2, size)
           Entry("copy", "SIZE" + SizeArgumentsNumber("2") + " push.s \"abcdef\"\n conv.s.v\n call.i string_copy 3\n");
}

class SizeArgumentsEndToEndTest : public RunScriptFixture {
protected:
    void SetUp() override
    {
        RunScriptFixture::SetUp();
        Build(SizeArgumentsGame(), "game.unx");
    }
};

TEST_F(SizeArgumentsEndToEndTest, SizesPastTheLimitRaiseWithTheValueAsGiven)
{
    struct Case {
        const char* name;
        const char* arguments;  // the size under test, then an ordinary one
        const char* printed;    // the answer to the ordinary size
        const char* result;     // the result line, or null when the run ends with the error
        const char* error;
    } cases[] = {
        {"array of 1e9", "create 1000000000 3", "3", nullptr,
         "array_create :: size [1000000000] out of range [33554432]"},
        {"array of 2^32 + 3", "create 4294967299 0", "0", nullptr, "array_create :: size [4294967299] out of range"},
        {"array resized to 2^32 + 2", "resize 4294967298 5", "5", nullptr,
         "array_resize :: size [4294967298] out of range"},
        {"array insert at 2^32 + 1", "insert 4294967297 4", "5", nullptr,
         "array_insert :: index [4294967297] out of range"},
        {"buffer of 2^32 + 16", "new_buffer 4294967312 16", "16", nullptr, "buffer_create: Illegal size 4294967312"},
        {"buffer of 1e12", "new_buffer 1000000000000 1", "1", nullptr, "buffer_create: Illegal size 1000000000000"},
        {"buffer resized to 2^32 + 16", "resize_buffer 4294967312 32", "32", nullptr,
         "buffer_resize: Illegal size 4294967312"},
        // A fill size past the end fills to the end (2^32 + 4 is not 4).
        {"buffer filled with 2^32 + 4 bytes", "fill_buffer 4294967300 4", "0", "result: 1", nullptr},
        {"list set at 2^32", "list_set 4294967296 3", "4", nullptr, "DS_LIST index is too large (4294967296)"},
        {"text repeated 2^32 + 2 times", "repeat 4294967298 3", "6", nullptr,
         "Memory allocation failed: Attempting to allocate 8589934597 bytes"},
        {"format width 2^32 + 5", "format_width 4294967301 8", "11", nullptr,
         "Memory allocation failed: Attempting to allocate 4294967302 bytes"},
        {"format decimals 3e9", "format_decimals 3000000000 3", "5", nullptr,
         "Memory allocation failed: Attempting to allocate 3000000001 bytes"},
        // A count past the end takes the rest (2^32 + 1 is not 1).
        {"copy of 2^32 + 1 characters", "copy 4294967297 2", "bc", "result: bcdef", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int status = Run(Path("game.unx") + " " + c.arguments);
        const std::string out = Stdout();
        const std::string err = Stderr();
        const std::string printed = std::string(c.printed) + "\n";
        if (c.result != nullptr) {
            EXPECT_EQ(status, 0) << err;
            EXPECT_EQ(out, printed + c.result + "\n");
        } else {
            EXPECT_EQ(status, 1) << out;
            EXPECT_EQ(out, printed);
            EXPECT_NE(err.find(c.error), std::string::npos) << err;
        }
    }
}

} // namespace
