// Effect definitions: the JSON text's parameters (value blocks, defaults,
// limits, sampler options, malformed and oversized parameters), the default
// definitions by name, and the FEDS chunk through the real loader (a later
// entry replaces an earlier one, a text that is not JSON or an entry outside
// the file ends the load) and back through the builder's dump.
#include <cstring>

#include "support/CaptureStdout.h"
#include "SpriteTestSupport.h"
#include "assets/Effect_Defs.h"

namespace sprite_test {
namespace {

// Checks effect definitions parsed from JSON text and loaded from the FEDS chunk of a built file.
// Parsed holds one definition, the console text printed while it was parsed and the parse result,
// and frees the definition when it leaves scope. Parse fills a Parsed with stdout captured, so
// warnings can be counted. WithParam wraps parameter objects in a filter named fx. The chunk cases
// build and load a file through the fixture, and TearDown empties the definitions registry before
// the sprite fixture's own teardown.
struct Parsed {
    EffectDefinition def;
    std::string console;
    bool ok = false;
    ~Parsed() { EffectDef_Free(&def); }
};

// Capture starts before the parse, so every line the parser prints ends up in p.console once
// Finish stops it.
void Parse(Parsed& p, const std::string& text)
{
    CaptureStdout capture;
    p.ok = EffectDef_ParseJSON(&p.def, text.c_str());
    p.console = capture.Finish();
}

// The text is spliced inside the array brackets, so a caller may pass several comma-separated
// parameters. Because the name is "fx", skip warnings read "filter/effect fx".
std::string WithParam(const std::string& param)
{
    return R"({"name":"fx","type":"filter","parameters":[)" + param + "]}";
}

TEST(EffectDefs, ParameterBlocksFollowElementsArraySizeAndType)
{
    {
        Parsed p;
        Parse(p, WithParam(R"({"name":"v","type":"float","elements":2,"arraysize":3,"defaults":[1,2,3,4]})"));
        ASSERT_TRUE(p.ok);
        ASSERT_EQ(p.def.parameterCount, 1);
        const EffectParameterDef& v = p.def.parameters[0];
        // Count is elements times arraysize: 2 x 3 = 6. The four given defaults fill the first
        // four slots and the last two stay 0, as want shows.
        EXPECT_EQ(v.Count(), 6);
        const float* d = static_cast<const float*>(v.defaults);
        const float want[6] = {1, 2, 3, 4, 0, 0};
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(d[i], want[i]) << i;
        // With no "min" key, no minimums block is made.
        EXPECT_EQ(v.minimums, nullptr);
    }
    struct Case {
        const char* param;
        int32_t type;
        int32_t count;
        double first;  // the first default, read by the type
        double second;
    };
    // Both "default" and "defaults" are accepted, as a scalar or as an array.
    const Case cases[] = {
        {R"({"name":"a","type":"float","elements":1,"default":0.5})", EFFECT_PARAM_FLOAT, 1, 0.5, 0},
        {R"({"name":"a","type":"float","elements":2,"default":[0.25,0.75]})", EFFECT_PARAM_FLOAT, 2, 0.25, 0.75},
        {R"({"name":"a","type":"int","elements":1,"defaults":7})", EFFECT_PARAM_INT, 1, 7, 0},
        {R"({"name":"a","type":"bool","elements":2,"defaults":[true,false]})", EFFECT_PARAM_BOOL, 2, 1, 0},
    };
    for (const Case& c : cases) {
        Parsed p;
        Parse(p, WithParam(c.param));
        ASSERT_EQ(p.def.parameterCount, 1) << c.param;
        const EffectParameterDef& a = p.def.parameters[0];
        EXPECT_EQ(a.type, c.type) << c.param;
        ASSERT_EQ(a.Count(), c.count) << c.param;
        ASSERT_NE(a.defaults, nullptr) << c.param;
        // Reads default i through the parameter's storage: float, int32_t, and otherwise one byte
        // per element, so the bool true reads back as 1.
        auto item = [&](int i) -> double {
            switch (a.type) {
            case EFFECT_PARAM_FLOAT:
                return static_cast<const float*>(a.defaults)[i];
            case EFFECT_PARAM_INT:
                return static_cast<const int32_t*>(a.defaults)[i];
            default:
                return static_cast<const uint8_t*>(a.defaults)[i];
            }
        };
        EXPECT_EQ(item(0), c.first) << c.param;
        // A single-element parameter has only one default slot to check.
        if (c.count > 1) {
            EXPECT_EQ(item(1), c.second) << c.param;
        }
    }
}

TEST(EffectDefs, LimitsOptionsAndSamplerTexts)
{
    Parsed p;
    // The sampler options are read in either order, and both flags are set either way.
    Parse(p, WithParam(R"({"name":"s1","type":"sampler","elements":1,"default":"spr_noise","options":"filter|repeat"},)"
                       R"({"name":"s2","type":"sampler","elements":1,"options":"repeat|filter"},)"
                       R"({"name":"f","type":"float","elements":1,"options":"repeat|filter","min":-1,"max":[2,3]},)"
                       R"({"name":"b","type":"bool","elements":2,"min":[1,1]})"));
    ASSERT_EQ(p.def.parameterCount, 4);
    const EffectParameterDef* s = p.def.parameters;
    EXPECT_TRUE(s[0].repeat && s[0].filter);
    EXPECT_TRUE(s[1].repeat && s[1].filter);
    // The float carries the same options text yet gets neither flag, so the options are read only
    // on sampler parameters.
    EXPECT_FALSE(s[2].repeat || s[2].filter);
    // A sampler's defaults are an array of C strings holding the name as text.
    EXPECT_STREQ(static_cast<char* const*>(s[0].defaults)[0], "spr_noise");
    EXPECT_EQ(static_cast<const float*>(s[2].minimums)[0], -1.0f);
    // "min" may be a scalar. "max" is an array longer than the one element, and only its first
    // value, 2, is kept.
    EXPECT_EQ(static_cast<const float*>(s[2].maximums)[0], 2.0f);
    // Limits of a bool parameter stay zero.
    ASSERT_NE(s[3].minimums, nullptr);
    // A bool parameter still gets a minimums block, but the given [1,1] is not stored.
    EXPECT_EQ(static_cast<const uint8_t*>(s[3].minimums)[0], 0);
    EXPECT_EQ(p.def.FindParameter("f"), &s[2]);
    // Lookup is case-sensitive.
    EXPECT_EQ(p.def.FindParameter("F"), nullptr);
}

TEST(EffectDefs, MalformedAndOversizedParametersAreSkipped)
{
    Parsed p;
    // Five entries: a bare 3, big with elements 5, huge with arraysize 70000, neg with elements
    // -1, and ok with the unknown type "x".
    Parse(p, WithParam(R"(3, {"name":"big","type":"float","elements":5}, {"name":"huge","type":"int","elements":1,)"
                       R"("arraysize":70000}, {"name":"neg","type":"int","elements":-1}, {"name":"ok","type":"x"})"));
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(p.def.parameterCount, 1);
    EXPECT_STREQ(p.def.parameters[0].name, "ok");
    EXPECT_EQ(p.def.parameters[0].type, EFFECT_PARAM_NONE);
    size_t lines = 0;
    // Each match moves at one byte on, so the next find starts past it and every warning is
    // counted once.
    for (size_t at = 0; (at = p.console.find("Malformed parameter in filter/effect fx\n", at)) != std::string::npos; ++at)
        ++lines;
    // There is one warning for each of the four skipped entries. The unknown type "x" is kept as
    // EFFECT_PARAM_NONE and is not reported.
    EXPECT_EQ(lines, 4u) << p.console;

    struct Kind {
        const char* text;
        int32_t kind;
        const char* target;
    };
    // The filter kind adds "_shader" to the name, e.g. blur gives blur_shader. The effect kind
    // targets the name itself. An unknown type gives EFFECT_KIND_NONE with the filter-style
    // target.
    const Kind kinds[] = {
        {R"({"name":"blur","type":"filter"})", EFFECT_KIND_FILTER, "blur_shader"},
        {R"({"name":"effect_ripple","type":"effect"})", EFFECT_KIND_EFFECT, "effect_ripple"},
        {R"({"name":"odd","type":"shade"})", EFFECT_KIND_NONE, "odd_shader"},
    };
    for (const Kind& k : kinds) {
        Parsed q;
        Parse(q, k.text);
        EXPECT_EQ(q.def.kind, k.kind) << k.text;
        EXPECT_STREQ(q.def.targetName, k.target) << k.text;
    }
    Parsed notObject;
    // A JSON array is valid text, so the parse succeeds, but with no object the name stays null.
    Parse(notObject, "[1,2]");
    EXPECT_TRUE(notObject.ok);
    EXPECT_EQ(notObject.def.name, nullptr);
    Parsed bad;
    Parse(bad, "{\"name\":");
    EXPECT_FALSE(bad.ok);
    Parsed deep;
    // The brackets balance, but 600 levels of nesting make the parse fail.
    Parse(deep, std::string(600, '[') + std::string(600, ']'));
    EXPECT_FALSE(deep.ok);
}

class EffectChunkTest : public SpriteTest {
protected:
    void TearDown() override
    {
        // Empties the definitions registry, so the next case starts with none of this one's.
        Effects_ClearDefinitions();
        SpriteTest::TearDown();
    }
};

TEST_F(EffectChunkTest, FedsEntriesLoadReplaceAndDumpBack)
{
    // fx_wave appears twice, and its second entry changes the type to effect.
    const std::string text = "effectdef fx_wave \"{\\\"name\\\":\\\"fx_wave\\\",\\\"type\\\":\\\"filter\\\"}\"\n"
                             "effectdef effect_ripple \"{\\\"type\\\":\\\"effect\\\"}\"\n"
                             "effectdef fx_wave \"{\\\"name\\\":\\\"fx_wave\\\",\\\"type\\\":\\\"effect\\\"}\"\n";
    ASSERT_TRUE(Load(text)) << log_;
    EXPECT_EQ(Effects_DefinitionCount(), 2);
    EffectDefinition* wave = Effects_LookupDefinition("fx_wave");
    ASSERT_NE(wave, nullptr);
    EXPECT_EQ(wave->kind, EFFECT_KIND_EFFECT);  // the later entry
    EffectDefinition* ripple = Effects_LookupDefinition("effect_ripple");
    ASSERT_NE(ripple, nullptr);
    EXPECT_STREQ(ripple->name, "effect_ripple");  // a text without "name" takes the entry's
    EXPECT_STREQ(ripple->targetName, "effect_ripple");

    std::string dumped;
    std::string why;
    // Dumps the built file back to builder text and rebuilds it. Byte equality shows that dump and
    // build round-trip the FEDS chunk.
    ASSERT_TRUE(GameBuilder_Dump(file_.data(), file_.size(), dumped, why)) << why;
    EXPECT_NE(dumped.find("effectdef effect_ripple \"{\\\"type\\\":\\\"effect\\\"}\"\n"), std::string::npos)
        << dumped;
    std::vector<uint8_t> again;
    std::vector<GameBuilderError> errors;
    ASSERT_TRUE(GameBuilder_Build(dumped, again, errors));
    EXPECT_EQ(again, file_);

    // Names absent from FEDS get default definitions.
    EffectDefinition* made = Effects_FindDefinition("_effect_glow");
    EXPECT_EQ(made->kind, EFFECT_KIND_EFFECT);
    EXPECT_EQ(Effects_FindDefinition("_effect_glow"), made);
    EXPECT_STREQ(Effects_FindDefinition("blur")->targetName, "blur_shader");
}

// A game loaded after another in the same process sees none of the first
// game's definitions (from its FEDS chunk or made by name).
TEST_F(EffectChunkTest, UnloadingTheGameForgetsItsDefinitions)
{
    ASSERT_TRUE(Load("effectdef fx_wave \"{\\\"type\\\":\\\"effect\\\"}\"\n")) << log_;
    Effects_FindDefinition("blur");
    // One definition comes from FEDS and one is made by name.
    EXPECT_EQ(Effects_DefinitionCount(), 2);
    Sprite_End();
    Runner_UnloadGame();
    EXPECT_EQ(Effects_DefinitionCount(), 0);
    ASSERT_TRUE(Load("effectdef fx_other \"{}\"\n")) << log_;
    EXPECT_EQ(Effects_LookupDefinition("fx_wave"), nullptr);
    EXPECT_NE(Effects_LookupDefinition("fx_other"), nullptr);
}

TEST_F(EffectChunkTest, BadFedsEntriesEndTheLoad)
{
    ASSERT_TRUE(Load("effectdef fx_a \"{}\"\n"));
    // The entry's offset and then its count pointed past the file.
    size_t at = 0;
    // The last FEDS tag found wins. Its tag and length word take 8 bytes, so at points at the
    // chunk's data.
    for (size_t i = 8; i + 8 <= file_.size(); i += 4)
        if (memcmp(file_.data() + i, "FEDS", 4) == 0)
            at = i + 8;
    ASSERT_NE(at, 0u);
    // The good file is restored before the second change, so each load fails for one cause only.
    std::vector<uint8_t> good = file_;
    // An offset two bytes short of the end.
    const uint32_t outside = uint32_t(file_.size()) - 2;
    memcpy(file_.data() + at + 8, &outside, 4);
    EXPECT_FALSE(LoadFile());
    EXPECT_NE(std::string(Effects_LoadError()).find("outside the file"), std::string::npos);
    file_ = good;
    const uint32_t many = 1000;
    memcpy(file_.data() + at + 4, &many, 4);
    EXPECT_FALSE(LoadFile());
    EXPECT_NE(std::string(Effects_LoadError()).find("count"), std::string::npos);
}

TEST_F(EffectChunkTest, ADefinitionThatIsNotJsonEndsTheLoad)
{
    // The text is quoted but not JSON, so the whole load fails and names the entry.
    EXPECT_FALSE(Load("effectdef fx_bad \"{oops\"\n"));
    EXPECT_NE(std::string(Effects_LoadError()).find("\"fx_bad\" is not JSON"), std::string::npos)
        << Effects_LoadError();
}

}  // namespace
}  // namespace sprite_test
