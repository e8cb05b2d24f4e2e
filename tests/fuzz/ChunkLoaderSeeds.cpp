// Writes the seed corpus of the chunk-loader fuzz target: small games made by
// the game builder, in the older and the newer code layouts, that exercise
// every chunk the loaders read (variables with chains, built-in calls,
// code-locals, shared bytecode, scripts, global scripts, strings, objects,
// options, extension packages with their files, functions and options,
// timelines, tags, sequences, animation curves, rooms).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "GameBuilder.h"
#include "GameBuilder_Format.h"

namespace {

const char* const kCode =
    "code main%LOCALS%\n"
    "    push.s \"hello\"\n"
    "    conv.s.v\n"
    "    call.i kiln_fuzz_show 1\n"
    "    push.i 41\n"
    "    pop.v.i global $counter$\n"
    "    push.v global $counter$\n"
    "    push.v self $a$\n"
    "    push.v other $b$\n"
    "    set.i.i eq\n"
    "    push.v global $counter$\n"
    "    call.i kiln_fuzz_show 2\n"
    "    exit.i\n"
    "end\n"
    "code second\n"
    "    push.v self $b$\n"
    "    push.v self $a$\n"
    "    call.i kiln_fuzz_show 1\n"
    "    exit.i\n"
    "end\n"
    "script main main\n"
    "script second second\n"
    "global main\n"
    "global second\n";

void Add32(std::vector<uint8_t>& f, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        f.push_back(uint8_t(v >> (8 * i)));
}

// TGIN and EMBI are not in the builder's text: they go after the textures
// seed's last chunk, with absolute offsets into the grown file. TGIN is read
// before TXTR in a real file; here the groups are read after, which the
// loader must take too. EMBI names the first TPAG entry as its fallback.
void AppendGroupChunks(std::vector<uint8_t>& f)
{
    auto chunk = [&](const char* tag) {
        f.insert(f.end(), tag, tag + 4);
        Add32(f, 0);
        return f.size();
    };
    auto close = [&](size_t payload) {
        const uint32_t n = uint32_t(f.size() - payload);
        for (int i = 0; i < 4; ++i)
            f[payload - 4 + i] = uint8_t(n >> (8 * i));
    };
    // The first TPAG entry's offset: after "TPAG", size and count.
    uint32_t firstEntry = 0;
    for (size_t at = 8; at + 16 <= f.size();) {
        const uint32_t size = uint32_t(f[at + 4]) | uint32_t(f[at + 5]) << 8 | uint32_t(f[at + 6]) << 16 |
                              uint32_t(f[at + 7]) << 24;
        if (f[at] == 'T' && f[at + 1] == 'P' && f[at + 2] == 'A' && f[at + 3] == 'G')
            firstEntry = uint32_t(f[at + 12]) | uint32_t(f[at + 13]) << 8 | uint32_t(f[at + 14]) << 16 |
                         uint32_t(f[at + 15]) << 24;
        at += 8 + size;
    }
    size_t p = chunk("STAT");  // a skipped chunk holding the texts and lists
    const uint32_t name = uint32_t(f.size());
    f.insert(f.end(), {'l', 'e', 'v', 'e', 'l', '1', 0, 0});
    const uint32_t dir = uint32_t(f.size());
    f.insert(f.end(), {'t', 'e', 'x', 0});
    const uint32_t ext = uint32_t(f.size());
    f.insert(f.end(), {'.', 'p', 'n', 'g', 0, 0, 0, 0});
    const uint32_t fallback = uint32_t(f.size());
    f.insert(f.end(), {'f', 'a', 'l', 'l', 'b', 'a', 'c', 'k', 't', 'e', 'x', 't', 'u', 'r', 'e', 0});
    const uint32_t list = uint32_t(f.size());
    Add32(f, 2);
    Add32(f, 1);
    Add32(f, 0);
    const uint32_t record = uint32_t(f.size());
    for (uint32_t v : {name, dir, ext, 1u, list, 0u, 0u, 0u, 0u})
        Add32(f, v);
    close(p);
    p = chunk("TGIN");
    Add32(f, 1);
    Add32(f, 1);
    Add32(f, record);
    close(p);
    p = chunk("EMBI");
    Add32(f, 1);
    Add32(f, 1);
    Add32(f, fallback);
    Add32(f, firstEntry);
    close(p);
    const uint32_t total = uint32_t(f.size() - 8);
    for (int i = 0; i < 4; ++i)
        f[4 + i] = uint8_t(total >> (8 * i));
}

std::string Game(int version)
{
    std::string code = kCode;
    const std::string locals = version > 14 ? " locals 2 args 1\n    .local 0 i\n    .local 1 j" : "";
    code.replace(code.find("%LOCALS%"), 8, locals);
    std::string text = "header\n    version " + std::to_string(version) + "\n    name \"fuzz\"\n";
    if (version >= 8)
        text += "    major 2\n";
    text += "end\nstrings\n    \"first\"\nend\n" + code;
    if (version > 14)
        text += "code inner in main at 8 args 1\nend\nscript inner inner\n";
    return text;
}

// Objects with parents, collision events, physics blocks by version, holes,
// options in both layouts, and paths.
std::string WorldGame(int version, bool newerOptions)
{
    std::string text = "header\n    version " + std::to_string(version) + "\nend\n"
                       "code c\n    exit.i\nend\ncode d\n    exit.i\nend\n";
    text += std::string("options ") + (newerOptions ? "newer" : "older") +
            "\n    flags 0x200004\n    text \"t\"\n    constant \"A\" \"1\"\n"
            "    constant \"@@SleepMargin\" \"5\"\n    constant \"@@DrawColour\" \"0xFF\"\nend\n";
    text += "object a\n    sprite 0x80000002\n    event 0 0 c\n    event 4 1 d\n    event 3 0 c\n";
    if (version >= 6)
        text += "    physics 1 0 2 0.5 0.1 1 0.1 0.1\n    point 0 0\n    point 4 0\n    point 4 4\n";
    if (version >= 9)
        text += "    physics9 0.3 1 0\n";
    text += "end\nobject b\n    managed 1\nend\nobject-empty\nobject c\n    parent 1\n    event 4 0 c\nend\n"
            "object e\n    parent 0\n    event 5 129 d\nend\n";
    // Paths: straight and smooth, open and closed, an empty slot, a
    // precision out of range and a path without points.
    text += "path p0\n    kind 1\n    closed 0\n    point 0 0 100\n    point 40 0 50\n    point 40 40 100\nend\n"
            "path-empty\npath p2\n    kind 7\n    closed 1\n    precision 12\n    point 5 5 100\nend\n"
            "path p3\nend\n";
    return text;
}

// The header of one version with every field the version holds, a header
// tag, and the chunks the loader keeps itself (KLEN, FEAT) or keeps for
// modules not built yet (raw chunks, one of size 0).
std::string HeaderGame(int version, const char* tag)
{
    std::string text = "header\n    tag " + std::string(tag) + "\n    version " + std::to_string(version) +
                       "\n    name \"fuzz\"\n    config \"Cfg\"\n    rooms 0 1 2\n";
    if (version >= 8)
        text += "    major 2\n    window 640 360 3\n";
    if (version >= 10)
        text += "    display \"Fuzz\"\n";
    if (version >= 12)
        text += "    features 0x0200000000000000\n";
    if (version >= 14)
        text += "    port 6510\n    speed 30\n";
    text += "end\ncode main\n    exit.i\nend\nglobal main\ngameend main\nfeature \"f1\"\nfeature-empty\n"
            "chunk SOND 1 2 3 4\nchunk TMLN\nchunk NINE 0\nchunk ABCD 9 9\n";
    return text;
}

// Timelines with holes, moments with and without events, and the tags
// chunk (version 1, and another version the reader refuses).
std::string SequenceGame(int tagsVersion)
{
    return "header\n    version 17\n    major 2\nend\n"
           "code c\n    exit.i\nend\ncode d\n    exit.i\nend\nscript c c\n"
           "timeline t0\n    moment 0 c\n    moment 5 -\n    moment 9 d\nend\ntimeline-empty\n"
           "timeline t2\nend\n"
           "tags\n    version " + std::to_string(tagsVersion) +
           "\n    tag \"a\"\n    tag \"B\"\n    asset 6 0 \"a\" \"B\"\n    asset 8 2 \"B\"\n    asset 0 7\nend\n";
}

// Sequences: every track kind with keys, tags and a link, sub-tracks,
// message and moment keyframes, event entries, and an empty slot.
std::string SeqnGame(bool nested)
{
    std::string text = "header\n    version 17\n    major 2\nend\n"
                       "code c\n    exit.i\nend\nscript c c\n"
                       "sequence s\n    playback 1\n    length 10\n"
                       "    message 9.9999 1 ch 0 \"m\" -\n    moment 2 0 ch 0 c\n    event 3 c\n    event -1 x\n"
                       "    track GraphicTrack g\n        tag link 5\n        key 0 2 ch 0 1\n    end\n"
                       "    track TextTrack t\n        tag invisible\n        key 0 1 stretch 1 ch 0 \"x\" 1 2 3\n"
                       "    end\n"
                       "    track GroupTrack grp\n        resource \"KLThing\"\n"
                       "        track RealTrack rotation\n            key 0 1 ch 0 2 0 -1\n        end\n"
                       "        track ColourTrack c\n            key 0 1 ch 0 5 0 -1\n        end\n    end\n";
    if (nested)
        text += "    track ClipMaskTrack cm\n        track ClipMask_Mask m\n"
                "            track BoolTrack b\n                key 0 1 ch 0 256\n            end\n        end\n"
                "        track ClipMask_Subject su\n            track StringTrack st\n"
                "                key 0 1 ch 0 \"v\"\n            end\n        end\n    end\n"
                "    track AudioTrack a\n        key 1 1 ch 0 1 2 3\n    end\n"
                "    track SpriteFramesTrack f\n        key 1 1 ch 0 4\n    end\n"
                "    track InstanceTrack i\n        key 1 1 ch 0 0\n    end\n"
                "    track SequenceTrack n\n        key 1 1 ch 0 0\n    end\n";
    return text + "end\nsequence-empty\n";
}

// Animation curves: ACRV curves of each channel type (one without channels,
// one channel without points), a track's embedded curve and key curves, with
// ACRV before or after SEQN.
std::string CurveGame(bool curvesAfter)
{
    std::string text = "header\n    version 17\n    major 2\nend\n"
                       "code c\n    exit.i\nend\nscript c c\n"
                       "animcurve \"wave\"\n    channel \"x\" 0 16\n        point 0 0\n        point 1 1\n"
                       "    channel \"y\" 1 4\n        point 0 2\n        point 0.5 -1\n        point 1 3\n"
                       "    channel - 2 2\n        point 0 0 0 0 0.2 1\n        point 1 1 -0.2 0 0 0\n"
                       "    channel \"none\" 0 16\nend\n"
                       "animcurve \"empty\"\nend\n"
                       "sequence s\n    length 10\n"
                       "    track RealTrack r\n        curve\n            channel \"c\" 1 8\n"
                       "                point 0 1\n                point 1 2\n        end\n"
                       "        key 0 1 ch 0 1.5 1 0\n        keycurve\n            channel \"k\" 2 4\n"
                       "                point 0 4\n                point 1 8 0 1 0 0\n        end\n"
                       "        key 2 1 ch 0 3 0 1\n    end\n"
                       "    track ColourTrack col\n        key 0 1 ch 0 0xFF0000FF 1 -1\n"
                       "        keycurve\n            channel \"kc\" 0 16\n        end\n    end\nend\n";
    return curvesAfter ? text + "animcurves-after-sequences\n" : text;
}

// Rooms of every entry shape: holes, the physics block by version, every
// list, an empty instance list, layers and sequences by entry version, and
// the room order of the header.
std::string RoomGame(int version, uint32_t entryVersion)
{
    char flags[16];
    snprintf(flags, sizeof flags, "0x%08X", (entryVersion << 16) | 5u);
    std::string text = "header\n    version " + std::to_string(version) + "\n    rooms 0 2\nend\n"
                       "code rc\n    exit.i\nend\nobject a\nend\n";
    text += std::string("room first\n    caption \"c\"\n    code rc\n    flags ") + flags + "\n";
    if (version >= 6 || entryVersion >= 2)
        text += "    physics 1 0 9.8 0.1\n";
    text += "    background 1 0 0 0 0 1 1 0 0 1\n    view 1 100 50 320 240 0 0 640 480 32 32 -1 -1 0\n"
            "    instance 10 20 0 100001 rc -1 1 1 1 0 0x80FF0000 0\n"
            "    instance 10 20 -1 100002 -1 rc 2 2 1 3 0xFFFFFFFF 45\n"
            "    tile 0 0 1 0 0 16 16 100 10000057 1 1 0xFFFFFFFF\n";
    if (entryVersion >= 3)
        text += "    sequences 0 -1 7\n";
    text += "end\nroom-empty\nroom third\n    empty instances\n    empty tiles\nend\n";
    return text;
}

// A room whose layer list holds every layer type: a background with effect
// parameters (float, colour, a skipped image name), instances, assets (tiles,
// a sprite, a sequence), a tile map, one with no data and an effect layer.
std::string LayerGame(const char* extra)
{
    return std::string("header\n    version 17\n    major 2\n    rooms 0\nend\nobject a\nend\n"
                       "room layered\n    flags 0x00020000\n"
                       "    instance 10 20 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
                       "    layer Back 5 background 200 1 2 0.5 0 1 1\n"
                       "    layer_effect \"_filter_tint\"\n"
                       "    layer_param 0 \"g_Amount\" \"0.5\"\n    layer_param 0 \"g_Amount\" \"2\"\n"
                       "    layer_param 1 \"g_Col\" \"#FF0000FF\"\n    layer_param 2 \"g_Tex\" \"pic.png\"\n"
                       "    layer_background 1 0 3 1 0 0 0x80FFFFFF 0 1 0\n"
                       "    layer Inst 9 instances 100 0 0 0 0 1 1\n    layer_instances 100001 7\n"
                       "    layer Assets 7 assets 0 0 0 0 0 1 1\n"
                       "    layer_tile 0 0 1 0 0 16 16 100 7 1 1 0xFFFFFFFF\n"
                       "    layer_sprite spr 0 10 20 1 1 0xFFFFFFFF 1 0 0 0\n"
                       "    layer_sequence seq 0 10 20 1 1 0xFFFFFFFF 1 0 0 0\n"
                       "    layer Map 11 tilemap -50 0 0 0 0 1 1\n    layer_tilemap 0 2 1 5 6\n"
                       "    layer Nothing 12 none 0 0 0 0 0 1 1\n"
                       "    layer Fx 13 effect -100 0 0 0 0 1 0\n") +
           extra + "end\n";
}

uint32_t Word(const std::vector<uint8_t>& f, size_t at)
{
    return at + 4 <= f.size() ? uint32_t(f[at]) | uint32_t(f[at + 1]) << 8 | uint32_t(f[at + 2]) << 16 |
                                    uint32_t(f[at + 3]) << 24
                              : 0;
}

void Put(std::vector<uint8_t>& f, size_t at, uint32_t v)
{
    for (int i = 0; i < 4 && at + size_t(i) < f.size(); ++i)
        f[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// The file offset of the first room's layer list (0 when there is none).
uint32_t LayerList(const std::vector<uint8_t>& f)
{
    for (size_t at = 8; at + 8 <= f.size();) {
        const uint32_t size = Word(f, at + 4);
        if (memcmp(&f[at], "ROOM", 4) == 0)
            return Word(f, Word(f, at + 12) + 88);
        at += 8 + size_t(size);
    }
    return 0;
}

// Damaged copies of the layered game: counts and offsets that run out of
// the file, a tile map too large for it, a name without an end.
std::vector<std::vector<uint8_t>> DamagedLayerGames(const std::vector<uint8_t>& good)
{
    std::vector<std::vector<uint8_t>> out;
    const uint32_t list = LayerList(good);
    if (list == 0)
        return out;
    const uint32_t back = Word(good, list + 4), map = Word(good, list + 16);
    auto damaged = [&](size_t at, uint32_t v) {
        std::vector<uint8_t> f = good;
        Put(f, at, v);
        out.push_back(f);
    };
    damaged(list, 0x7FFFFFFF);                // layer count
    damaged(list + 8, 0xFFFFFFF0);            // a record offset
    damaged(back, uint32_t(good.size() + 16));  // a name past the end
    damaged(back + 44, 0x15555555);           // parameter count
    damaged(back + 48 + 8, 0xFFFFFF00);       // a parameter value
    damaged(map + 48 + 4, 0x40000000);        // tile map width
    damaged(map + 48 + 8, 0xFFFFFFFF);        // tile map height
    return out;
}

// Sounds of every flags kind, an empty slot, groups (read only with the
// options' sound switch), WAV and Ogg-like entries, an empty entry and data
// indices outside the chunk.
std::string SoundGame(bool audioOn)
{
    std::string text = "header\n    version 17\n    major 2\nend\ncode c\n    exit.i\nend\n";
    if (audioOn)
        text += "options newer\n    flags 4\nend\n";
    // A two-sample mono 16-bit WAV image.
    const std::string wav = "UklGRigAAABXQVZFZm10IBAAAAABAAEAgLsAAAB3AQACABAAZGF0YQQAAAAAAP9/";
    return text + "sound s0 \"-\" 0 1 0 0\nsound s1 \"m.ogg\" 5 0.5 1 1\nsound-empty\n"
                  "sound s3 \"-\" 102 1 0 1\nsound s4 \"-\" 103 1 2 9\nsound s5 \"x\" 104 1 0 -1\n"
                  "audiogroup \"audiogroup_default\"\naudiogroup-empty\naudiogroup \"music\"\n"
                  "audio \"" + wav + "\"\naudio \"T2dnUwA=\"\naudio-empty\n";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    std::vector<std::string> texts;
    for (int version : {7, 9, 13, 14, 15, 17})
        texts.push_back(Game(version));
    texts.push_back("code main\n exit.i\nend\n");
    texts.push_back("header\n version 13\nend\ncode main\n exit.i\nend\n");
    texts.push_back(WorldGame(5, false));
    texts.push_back(WorldGame(8, false));
    texts.push_back(WorldGame(9, true));
    texts.push_back(WorldGame(17, true));
    texts.push_back(RoomGame(5, 0));
    texts.push_back(RoomGame(5, 2));
    texts.push_back(RoomGame(9, 1));
    texts.push_back(RoomGame(17, 3));
    // Extension packages: an empty slot, the reserved tag, files with init
    // and final names, functions of many argument types (one of 17), options
    // of every kind; code that calls an extension function by name.
    texts.push_back(Game(17) +
                    "code callext\n push.d 1\n conv.d.v\n call.i ext_add 1\n popz.v\n exit.i\nend\n"
                    "extension-empty\n"
                    "extension \"Ext\" version \"1.0\" extra \"x\"\n"
                    " file \"ext.so\" init \"ext_init\" final \"ext_final\" kind 1\n"
                    "  func ext_add 0 symbol \"add\" kind 12 returns real args real\n"
                    "  func ext_text 1 symbol \"text\" returns text args text real text real\n"
                    "  func ext_wide 2 symbol \"wide\" args real real real real real real real real real real real"
                    " real real real real real real\n"
                    " file-empty\n"
                    " file \"more.ksl\" init \"more_init\"\n"
                    " option \"level\" real \"0.1\"\n option \"on\" bool \"True\"\n option \"w\" text \"hi\"\n"
                    " option-empty\n"
                    "end\n"
                    "extension \"Tool\" tag \"VexelGames\"\n file \"tool.so\"\n  func tool_f 3\nend\n");
    for (int version = 0; version <= 15; ++version)
        texts.push_back(HeaderGame(version, version == 3 ? "GEN7" : version == 11 ? "GENL" : "GEN8"));
    texts.push_back(SequenceGame(1));
    texts.push_back(SequenceGame(2));
    texts.push_back(SeqnGame(false));
    texts.push_back(SeqnGame(true));
    // Shaders: GLSL texts, other back ends' texts, attribute names, an empty
    // slot, and extra blocks of both shapes (their data offsets name texts
    // of the file, or 0).
    texts.push_back(Game(17) +
                    "shader sh_a kind 1\n vertex \"void main() { gl_Position = vec4(0.0); }\"\n"
                    " fragment \"void main() { gl_FragColor = vec4(1.0); }\"\n"
                    " attribute \"in_Position\"\n attribute \"in_Colour\"\n attribute \"in_TextureCoord\"\nend\n"
                    "shader-empty\n"
                    "shader sh_b kind 3\n text 1 \"hlsl\"\n text 8 \"other\"\n extra 1 0 0 0 0 0 0 0 0\nend\n"
                    "shader sh_c\n vertex \"v\"\n extra 2 0 0 0 0 0 0 0 0 0 7 0\nend\n");
    // Effect definitions: parameters of every type with defaults, limits and
    // options, a malformed parameter, a replaced entry and one without a name.
    texts.push_back(Game(17) +
                    "effectdef fx_a \"{\\\"name\\\":\\\"fx_a\\\",\\\"type\\\":\\\"filter\\\",\\\"parameters\\\":["
                    "{\\\"name\\\":\\\"g_v\\\",\\\"type\\\":\\\"float\\\",\\\"elements\\\":2,\\\"arraysize\\\":3,"
                    "\\\"defaults\\\":[1,2,3,4],\\\"min\\\":0,\\\"max\\\":[9,9]},"
                    "{\\\"name\\\":\\\"g_s\\\",\\\"type\\\":\\\"sampler\\\",\\\"elements\\\":1,"
                    "\\\"default\\\":\\\"spr\\\",\\\"options\\\":\\\"repeat|filter\\\"},"
                    "{\\\"name\\\":\\\"g_b\\\",\\\"type\\\":\\\"bool\\\",\\\"elements\\\":1,\\\"default\\\":true},"
                    "7]}\"\n"
                    "effectdef effect_r \"{\\\"type\\\":\\\"effect\\\"}\"\n"
                    "effectdef fx_a \"[]\"\n");
    texts.push_back(CurveGame(false));
    texts.push_back(CurveGame(true));
    texts.push_back(SoundGame(true));
    texts.push_back(SoundGame(false));
    // Texture pages (embedded PNG and "RAW ", external) and their entries, one
    // naming a page that is not there.
    texts.push_back(Game(17) +
                    "page 4 2 mip 1 flags 1 index 3 png fill 0xFF8000FF\n"
                    "page 64 32 index 2 external\n"
                    "page 2 2 raw fill 0x11223344\n"
                    "page 2 2 raw fill 0xF00F format 1\n"
                    "entry 0 1 1 2 1 0 0 2 1 4 2\n"
                    "entry 1 0 0 64 32 0 0 64 32 64 32\n"
                    "entry 9 0 0 1 1 0 0 1 1 1 1\n"
                    "group \"level1\" dir \"tex\" ext \".png\" type 1 textures 1 7\n"
                    "group \"__VX__ui\" type 2 textures 0\n"
                    "embedded \"fallbacktexture\" entry 0\n");
    const size_t texturesSeed = texts.size() - 1;
    // QOI texture pages, plain and packed.
    texts.push_back(Game(17) + "page 6 3 qoi fill 0x336699FF\nentry 0 0 0 6 3 0 0 6 3 6 3\n");
    texts.push_back(Game(17) + "page 40 2 qoi2z fill 0x80FF0040\nentry 0 0 0 40 2 0 0 40 2 40 2\n");
    // Sprites of every kind under both layouts of the header: the old form
    // with stored masks (separate and shared), the extended form by version
    // (speed, the sequence word, a nine-slice block), a vector body and a
    // skeleton body.
    for (int major : {1, 2}) {
        std::string text = "header\n    version 17\n    major " + std::to_string(major) +
                           "\nend\npage 16 8 png fill 0xFF0000FF\n"
                           "entry 0 0 0 8 8 0 0 8 8 8 8\nentry 0 8 0 8 8 1 1 6 6 8 8\n";
        text += "sprite old\n size 8 8\n bbox 0 7 7 0\n collision 1\n frame 0 1\n"
                " mask \"#.......\" \"##......\"\n mask \"........\" \".......#\"\nend\n";
        text += "sprite shared\n size 8 8\n collision 2\n frame 0 1 -1\n mask \"########\"\nend\n";
        text += "sprite-empty\n";
        for (int version = 1; version <= 3; ++version)
            text += "sprite ext" + std::to_string(version) + "\n size 8 8\n extended " + std::to_string(version) +
                    " 0\n speed 12 1\n sequence 0\n nineslice 2 2 2 2 1 0 1 0 1 0\n" + (major > 1 ? " frame 1\n" : "") +
                    "end\n";
        // A vector body: raster word 0, then a block of one shape (a solid
        // fill, a line, a polygon set of one triangle), a one-frame timeline
        // and a run-length mask of 4 x 2.
        const uint32_t ten = 0x41200000, eighty = 0x42A00000, forty = 0x42200000;  // floats
        const uint32_t words[] = {
            0,                                     // raster word
            0, 1,                                  // no JPEG tables (version 4), one item
            1, 3, 0, 0, 0, 0, 1,                   // shape 3: four words, one sub-shape
            1, 1, 1,                               // a fill, a line, a polygon set
            1, 0xFF0000FF, 0xFF00FF00,             // solid fill, line colour
            0, 0, 0, 3, 0, 1, 0, 0,                // set header, counts c0..c4
            0, 0, ten, 0, 0, ten,                  // three points
            0, 1, 2,                               // one triangle
            0, 1, 0, eighty, 0, forty, 1, 4, 2,    // timeline: one frame, 4 x 2, one mask
            0, 0, eighty, 0, forty,                // the frame: no objects, its bounds
            2, 0x00008483,                         // a run-length mask of 2 bytes
        };
        std::string body;
        for (uint32_t w : words)
            for (int k = 0; k < 4; ++k)
                body += char(w >> (8 * k));
        text += "sprite vec\n size 4 2\n extended 1 1\n body \"" + GameBase64_Encode(body) + "\"\nend\n";
        // A skeleton body: version 2, one page.
        std::string bones;
        for (uint32_t w : {2u, 0u, 4u, 4u, 1u})
            for (int k = 0; k < 4; ++k)
                bones += char(w >> (8 * k));
        bones += "jsonatls";
        for (uint32_t w : {1u, 1u, 4u, 0u})
            for (int k = 0; k < 4; ++k)
                bones += char(w >> (8 * k));
        text += "sprite bones\n size 8 8\n extended 2 2\n body \"" + GameBase64_Encode(bones) + "\"\nend\n";
        // A skeleton the kit reads: bones, a region, a bounding box, keys and
        // an event, in a block of each version.
        for (int v = 1; v <= 3; ++v)
            text += "sprite kit" + std::to_string(v) + "\n size 8 8\n extended 2 2\n skeleton " + std::to_string(v) +
                    "\n skeleton-json \"{\\\"bones\\\": [{\\\"name\\\": \\\"r\\\"}, {\\\"name\\\": \\\"c\\\", "
                    "\\\"parent\\\": \\\"r\\\", \\\"x\\\": 4}], \\\"slots\\\": [{\\\"name\\\": \\\"s\\\", "
                    "\\\"bone\\\": \\\"c\\\", \\\"attachment\\\": \\\"a\\\"}], \\\"skins\\\": [{\\\"name\\\": "
                    "\\\"default\\\", \\\"attachments\\\": {\\\"s\\\": {\\\"a\\\": {\\\"width\\\": 4, "
                    "\\\"height\\\": 4}, \\\"b\\\": {\\\"type\\\": \\\"boundingbox\\\", \\\"vertexCount\\\": 3, "
                    "\\\"vertices\\\": [0, 0, 4, 0, 0, 4]}}}}], \\\"events\\\": {\\\"e\\\": {}}, "
                    "\\\"animations\\\": {\\\"go\\\": {\\\"bones\\\": {\\\"c\\\": {\\\"rotate\\\": "
                    "[{\\\"time\\\": 0}, {\\\"time\\\": 1, \\\"angle\\\": 90, \\\"curve\\\": [0.2, 0, 0.8, 1]}]}}, "
                    "\\\"events\\\": [{\\\"time\\\": 0.5, \\\"name\\\": \\\"e\\\"}]}}}\"\n"
                    " skeleton-atlas \"p.png\\nsize: 4, 4\\na\\n  xy: 0, 0\\n  size: 4, 4\\n\"\n"
                    " skeleton-page 4 4 fill 0xFF0000FF\nend\n";
        texts.push_back(text);
    }
    // A sprite whose frames come from a sequence of its own: a frames track
    // and a message key.
    texts.push_back("header\n    version 17\n    major 2\nend\npage 8 8 png fill 0xFF0000FF\n"
                    "entry 0 0 0 8 8 0 0 8 8 8 8\n"
                    "sprite own\n size 8 8\n extended 2 0\n speed 1 1\n sequence-of 0\n frame 0 0\nend\n"
                    "sequence frames\n length 2\n playback 1\n speed 1\n speed_type 1\n origin 4 4\n"
                    " message 1 0 ch 0 \"m\"\n"
                    " track SpriteFramesTrack \"frames\"\n  key 0 1 ch 0 0\n  key 1 1 ch 0 1\n end\n"
                    "end\n");
    // Backgrounds and fonts under both models and both font layouts: a tile
    // set, an empty slot, glyphs with kerning out of order and a fallback box.
    for (int major : {1, 2})
        for (int version : {16, 17})
            texts.push_back("header\n    version " + std::to_string(version) + "\n    major " + std::to_string(major) +
                            "\nend\npage 16 8 png fill 0xFF0000FF\nentry 0 0 0 16 8 0 0 16 8 16 8\n"
                            "background tiles\n entry 0\n version 2\n tiles 4 4 1 1 2 2 2 250000\n ids 0 1 2 3\nend\n"
                            "background-empty\nbackground plain\nend\n"
                            "font f\n face \"Sans\"\n size 14\n first 32 1 3\n entry 0\n ascender 1 9\n"
                            " glyph 66 4 0 3 6 4 0 65 -1\n glyph 65 0 0 3 6 4 0\n glyph 9647 8 0 3 6 4 0\nend\n"
                            "font-empty\n");
    texts.push_back(LayerGame(""));
    const size_t layerSeed = texts.size() - 1;
    // Two layers of one id are refused.
    texts.push_back(LayerGame("    layer Again 5 none 0 0 0 0 0 1 1\n"));
    int written = 0;
    auto write = [&](const std::vector<uint8_t>& file, const std::string& name) {
        const std::string path = std::string(argv[1]) + "/" + name;
        FILE* out = fopen(path.c_str(), "wb");
        if (out == nullptr || fwrite(file.data(), 1, file.size(), out) != file.size()) {
            fprintf(stderr, "cannot write %s\n", path.c_str());
            return false;
        }
        fclose(out);
        ++written;
        return true;
    };
    for (size_t i = 0; i < texts.size(); ++i) {
        std::vector<uint8_t> file;
        std::vector<GameBuilderError> errors;
        if (!GameBuilder_Build(texts[i], file, errors)) {
            fprintf(stderr, "seed %zu: line %d: %s\n", i, errors.empty() ? 0 : errors[0].line,
                    errors.empty() ? "" : errors[0].message.c_str());
            return 1;
        }
        if (i == texturesSeed)
            AppendGroupChunks(file);
        if (!write(file, "seed-" + std::to_string(i) + ".unx"))
            return 1;
        if (i == layerSeed) {
            const std::vector<std::vector<uint8_t>> damaged = DamagedLayerGames(file);
            for (size_t k = 0; k < damaged.size(); ++k)
                if (!write(damaged[k], "seed-layers-damaged-" + std::to_string(k) + ".unx"))
                    return 1;
        }
    }
    // A debug companion: the target reads every input as one too.
    std::vector<uint8_t> file, companion;
    std::vector<GameBuilderError> errors;
    if (GameBuilder_Build("code main\n    .line 1\n    exit.i\nend\nsource main \"x = 1\\n\"\nlines main 0 0\n", file,
                          errors, &companion) &&
        !companion.empty()) {
        const std::string path = std::string(argv[1]) + "/seed-companion.vxdebug";
        if (FILE* out = fopen(path.c_str(), "wb")) {
            fwrite(companion.data(), 1, companion.size(), out);
            fclose(out);
            ++written;
        }
    }
    printf("%d seeds in %s\n", written, argv[1]);
    return 0;
}
