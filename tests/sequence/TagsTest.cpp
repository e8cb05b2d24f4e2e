// Asset tags: the TAGS reader through the real loader passes, the eight
// built-ins with their argument forms and errors, and malformed chunks.
#include <cstring>

#include "foundation/Support_Bytes.h"
#include "sequence/SequenceTestSupport.h"
#include "sequence/TagManager.h"

namespace {

using namespace sequence_test;

// Two scripts, a timeline and an object for the tag records to point at. In the tests below the
// record "6 1" answers for the script foe, "8 0" for the timeline tl_intro and "0 0" for the
// object obj_hero. The script player has no record.
const char* const kTagsCode =
    "code player\n push.d 1\n conv.d.v\n ret.v\nend\n"
    "code foe\n push.d 2\n conv.d.v\n ret.v\nend\n"
    "script player player\n"
    "script foe foe\n"
    "timeline tl_intro\nend\n"
    "object obj_hero\nend\n";

// Three names go into the name table, and each asset line gives two numbers and then the names it
// carries. The numbers come in the reverse order of the index and type arguments the built-ins
// take: "asset 6 1" answers the call with 1 and 6.
const char* const kTags =
    "tags\n"
    " tag \"enemy\"\n tag \"Boss\"\n tag \"flying\"\n"
    " asset 6 1 \"enemy\" \"Boss\"\n"
    " asset 8 0 \"flying\"\n"
    " asset 0 0 \"Boss\"\n"
    "end\n";

class TagsTest : public SequenceTest {
protected:
    // ASSERT_TRUE inside a void helper returns only from the helper, so after a failed load the
    // calling test still runs on into its checks.
    void LoadTags() { ASSERT_TRUE(Load(std::string(kTagsCode) + kTags)); }

    // Walks the chunk list after the 8-byte file header, where each chunk is a 4-byte tag, a
    // 4-byte size and the payload. A chunk at 8 with size 100 has its payload at 16, and the next
    // chunk starts at 116. Returns 0 when the tag is absent, and no payload can start there.
    size_t ChunkPayload(const char* tag) const
    {
        for (size_t at = 8; at + 8 <= file_.size();) {
            const uint32_t size = Bytes_LoadU32(file_.data() + at + 4);
            if (memcmp(file_.data() + at, tag, 4) == 0)
                return at + 8;
            at += 8 + size;
        }
        return 0;
    }
};

TEST_F(TagsTest, LoadedTagsAnswerByNameAndByIndex)
{
    LoadTags();
    // The same record answers by name or by index and type, and the names come back in the
    // record's order.
    EXPECT_EQ(Text(Call("asset_get_tags", {Value("foe")})), "[ \"enemy\",\"Boss\" ]");
    EXPECT_EQ(Text(Call("asset_get_tags", {Value(1), Value(6)})), "[ \"enemy\",\"Boss\" ]");
    // An asset with no record gives an empty list rather than an error.
    EXPECT_EQ(Text(Call("asset_get_tags", {Value("player")})), "[  ]");
    EXPECT_EQ(Text(Call("tag_get_asset_ids", {Value("enemy"), Value(-1)})), "[ 1 ]");
    // A match on either tag is enough, but type 8 filters out foe's type-6 enemy record, so only
    // the flying timeline at index 0 remains.
    EXPECT_EQ(Text(Call("tag_get_asset_ids", {ArrayOf({Value("enemy"), Value("flying")}), Value(8)})), "[ 0 ]");
    EXPECT_EQ(Text(Call("tag_get_assets", {ArrayOf({Value("flying")})})), "[ \"tl_intro\" ]");
    EXPECT_EQ(Text(Call("asset_get_tags", {Value("obj_hero")})), "[ \"Boss\" ]") << "objects are found by name";
    const std::string bosses = Text(Call("tag_get_assets", {Value("Boss")}));
    // Two assets share Boss, so either order is accepted.
    EXPECT_TRUE(bosses == "[ \"foe\",\"obj_hero\" ]" || bosses == "[ \"obj_hero\",\"foe\" ]") << bosses;
    // The lists hold the very names of the name table.
    const AssetTagList* list = TagManager_GetAssetTags(1, 6);
    ASSERT_NE(list, nullptr);
    const char* names[] = {"enemy"};
    // Interning a name already in the table counts 1. For the pointers to match afterwards,
    // names[0] must now hold the table's own pointer, because EXPECT_EQ on char pointers compares
    // addresses, not text.
    ASSERT_EQ(TagManager_InternTags(names, 1, false), 1);
    EXPECT_EQ(list->tags[0], names[0]);
}

TEST_F(TagsTest, AnotherVersionLeavesTheTablesEmpty)
{
    std::string log;
    // The load still succeeds. Only the tag tables stay empty, and the log reports the version
    // mismatch.
    ASSERT_TRUE(Load(std::string(kTagsCode) + "tags\n version 2\n tag \"enemy\"\n asset 6 1 \"enemy\"\nend\n", &log));
    EXPECT_NE(log.find("unknown TAGS_VERSION:2 expected:1\n"), std::string::npos) << log;
    EXPECT_EQ(Text(Call("asset_get_tags", {Value("foe")})), "[  ]");
    EXPECT_EQ(Text(Call("tag_get_asset_ids", {Value("enemy"), Value(-1)})), "[  ]");
}

TEST_F(TagsTest, AddRemoveAndQuery)
{
    LoadTags();
    // The first add reports 1. The same tag again reports 0 and is not stored twice.
    EXPECT_EQ(Num(Call("asset_add_tags", {Value("player"), Value("Hero")})), 1);
    EXPECT_EQ(Num(Call("asset_add_tags", {Value("player"), Value("Hero")})), 0);
    EXPECT_EQ(Text(Call("asset_get_tags", {Value("player")})), "[ \"Hero\" ]");
    EXPECT_EQ(Num(Call("asset_has_tags", {Value("player"), Value("hero")})), 0) << "tags are case-sensitive";
    // An empty tag name adds nothing and returns 0.
    EXPECT_EQ(Num(Call("asset_add_tags", {Value("player"), Value("")})), 0);

    // Removing the first of three puts the third first.
    EXPECT_EQ(Num(Call("asset_add_tags", {Value(0), ArrayOf({Value("enemy"), Value(5), Value("flying")}), Value(6)})),
              1);
    EXPECT_EQ(Text(Call("asset_get_tags", {Value("player")})), "[ \"Hero\",\"enemy\",\"flying\" ]");
    // Returns 1 when a tag was removed; a name the asset lacks gets 0 below.
    EXPECT_EQ(Num(Call("asset_remove_tags", {Value("player"), Value("Hero")})), 1);
    EXPECT_EQ(Text(Call("asset_get_tags", {Value("player")})), "[ \"flying\",\"enemy\" ]");
    EXPECT_EQ(Num(Call("asset_remove_tags", {Value("player"), Value("nosuchtag")})), 0);

    const Value mixed = ArrayOf({Value("enemy"), Value("nosuchtag")});
    // asset_has_tags needs every named tag and asset_has_any_tag needs just one, so a known name
    // and an unknown name split them.
    EXPECT_EQ(Num(Call("asset_has_tags", {Value("player"), mixed})), 0);
    EXPECT_EQ(Num(Call("asset_has_any_tag", {Value("player"), mixed})), 1);
    const Value noTexts = ArrayOf({Value(1), Value(2)});
    // An array without strings names no tags, so asset_has_tags is true and asset_has_any_tag
    // false.
    EXPECT_EQ(Num(Call("asset_has_tags", {Value("player"), noTexts})), 1);
    EXPECT_EQ(Num(Call("asset_has_any_tag", {Value("player"), noTexts})), 0);
    EXPECT_EQ(Num(Call("asset_has_tags", {Value(0), Value("enemy"), Value(6)})), 1);

    // Clearing returns 1 when the asset had a list, and the list reads empty afterwards.
    EXPECT_EQ(Num(Call("asset_clear_tags", {Value("player")})), 1);
    EXPECT_EQ(Text(Call("asset_get_tags", {Value("player")})), "[  ]");
    EXPECT_EQ(Num(Call("asset_has_any_tag", {Value("player"), Value("enemy")})), 0);
    EXPECT_EQ(Num(Call("asset_clear_tags", {Value(3), Value(8)})), 0) << "an asset without a list";

    // A name no asset has names no list.
    EXPECT_EQ(Num(Call("asset_add_tags", {Value("nobody"), Value("x")})), 0);
    // Index -1 of type 6 likewise names no asset and gets 0.
    EXPECT_EQ(Num(Call("asset_add_tags", {Value(-1), Value("x"), Value(6)})), 0);
}

TEST_F(TagsTest, ArgumentErrors)
{
    LoadTags();
    struct Row {
        const char* name;
        std::initializer_list<Value> args;
        const char* error;
    };
    // Each row is a call that throws, paired with the exact text it throws.
    const Row rows[] = {
        {"asset_get_tags", {Value(5)}, "asset_get_tags() - asset type argument is required"},
        {"asset_get_tags", {}, "tag_get_assets() - wrong number of arguments"},
        {"asset_add_tags", {Value(5), Value("x")}, "asset_add_tags() - asset type argument is required"},
        {"asset_add_tags", {Value("foe")}, "asset_add_tags() - wrong number of arguments"},
        {"asset_remove_tags", {Value(5), Value("x")}, "asset_remove_tags() - asset type argument is required"},
        {"asset_has_tags", {Value("foe")}, "asset_has_tag() - wrong number of arguments"},
        {"asset_has_any_tag", {Value(1), Value("x")}, "asset_has_any_tag() - asset type argument is required"},
        {"asset_clear_tags", {Value(1)}, "asset_clear_tags() - asset type argument is required"},
        {"tag_get_asset_ids", {Value("x")}, "tag_get_asset_ids() - wrong number of arguments"},
        {"tag_get_assets", {}, "tag_get_assets() - wrong number of arguments"},
    };
    // Compares what ErrorOf reports for each call with the row's text; the row's name tags any
    // mismatch.
    for (const Row& row : rows)
        EXPECT_EQ(ErrorOf([&] { Call(row.name, row.args); }), row.error) << row.name;

    struct Message {
        const char* name;
        std::initializer_list<Value> args;
        const char* console;
        const char* result;
    };
    // These calls do not throw. Each prints one console line and returns a default result, 0 or an
    // empty list.
    const Message messages[] = {
        {"asset_add_tags", {Value("foe"), Value(3)}, "asset_add_tags: parameter 2 should be string or array of strings\n",
         "0"},
        {"asset_has_any_tag", {Value("foe"), ArrayOf({})}, "asset_has_tag: array parameter 2 invalid\n", "0"},
        {"tag_get_assets", {Value(1)}, "tag_get_assets: parameter 1 should be string or array of strings\n", "[  ]"},
    };
    for (const Message& m : messages) {
        std::string console;
        // The string passed to Call collects the console output, so both the printed line and the
        // returned value are checked.
        EXPECT_EQ(Text(Call(m.name, m.args, &console)), m.result) << m.name;
        EXPECT_EQ(console, m.console) << m.name;
    }
}

TEST_F(TagsTest, MalformedChunksEndTheLoad)
{
    struct Row {
        const char* what;
        size_t at;  // in the payload: version, name count, 3 names, asset count, 2 record offsets
        uint32_t value;
        const char* message;
    } rows[] = {
        {"name count", 4, 1000, "cannot hold 1000 tag names"},
        {"name offset", 8, 0xFFFFFFF0u, "tag name 0"},
        {"asset count", 20, 50, "cannot hold the offsets of 50 asset records"},
        {"record offset", 24, 0xFFFFFFF0u, "asset record 0"},
    };
    for (const Row& row : rows) {
        // Each row starts from a fresh good load, because file_ holds the bytes the row patches.
        LoadTags();
        const size_t payload = ChunkPayload("TAGS");
        ASSERT_NE(payload, 0u);
        std::vector<uint8_t> bad = file_;
        const size_t at = payload + row.at;
        // Writes the value low byte first, so 1000, which is 0x3E8, becomes the bytes E8 03 00 00.
        for (int k = 0; k < 4; ++k)
            bad[at + k] = uint8_t(row.value >> (8 * k));
        // Dropping spare capacity makes the buffer end where the file ends.
        bad.shrink_to_fit();
        // The good game is unloaded before the patched bytes are loaded in its place.
        UnloadForNextLoad();
        // -1 marks that no exit happened. The load may fail outright or end with exit status 1,
        // and either outcome passes.
        ExitStatus() = -1;
        std::string log;
        const bool ok = LoadPasses(bad, "kiln_test_callback", Callback, &log);
        EXPECT_TRUE(!ok || ExitStatus() == 1) << row.what;
        EXPECT_NE(log.find(row.message), std::string::npos) << row.what << ": " << log;
        // A failed load must leave no tag list for foe.
        EXPECT_EQ(TagManager_GetAssetTags(1, 6), nullptr) << row.what;
        // The game goes before its bytes do: the tables point into them.
        UnloadForNextLoad();
    }
}

} // namespace
