// The layer list of a ROOM entry (see Room_LoadLayers in Room_Layers.h).
//
// The list is walked twice: the first walk checks every offset, count and
// text against the file and changes nothing; the second builds the layers.
// Names, sprite and sequence names and tile-map cells are used in place in
// the file image, which lives as long as the game.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/MemoryManager.h"
#include "foundation/Support_Bytes.h"
#include "world/Room_Class.h"
#include "world/Room_Layers.h"

namespace {

// Fixed part of a layer record. Its effect parameters, kParamRecord bytes each, follow directly,
// and the layer's type data comes after them.
constexpr size_t kLayerRecord = 48;
constexpr size_t kParamRecord = 12;
constexpr size_t kBackgroundData = 40;
constexpr size_t kAssetRecord = 44;  // sprites and sequences; tiles are 48

enum RoomLayerType : int32_t {
    ROOM_LAYER_BACKGROUND = 1,
    ROOM_LAYER_INSTANCES = 2,
    ROOM_LAYER_ASSETS = 3,
    ROOM_LAYER_TILEMAP = 4,
    ROOM_LAYER_NONE = 5,
    ROOM_LAYER_EFFECT = 6,
};

// Callers always pass a non-null text; names that may be null are replaced by "" before the call.
char* Duplicate(const char* text)
{
    const size_t n = strlen(text) + 1;
    auto* copy = static_cast<char*>(KILN_ALLOC(n, false));
    memcpy(copy, text, n);
    return copy;
}

// Shared by both walks. With build false no layer or element is made and room is not used, so the
// same code both checks the file and builds from it.
struct Reader {
    const uint8_t* file;
    size_t size;
    bool build;  // false: check only
    CRoom* room;
    std::string* error;
    // -1 while the layer list itself is read, so Fail leaves out the layer prefix.
    int32_t layerIndex = -1;
    int32_t layerId = 0;

    // Always returns false, so callers can write return Fail(...). The message is cut to 255
    // characters.
    bool Fail(const char* what)
    {
        char text[256];
        if (layerIndex < 0)
            snprintf(text, sizeof text, "%s", what);
        else
            snprintf(text, sizeof text, "layer record %d (id %d): %s", layerIndex, layerId, what);
        *error = text;
        return false;
    }
    // Written so nothing can overflow: offset is compared with size before size - offset is taken.
    // For example, size 100, offset 96, bytes 4 holds, while bytes 5 does not.
    bool Holds(uint64_t offset, uint64_t bytes) const { return offset <= size && size - offset >= bytes; }
    uint32_t U32(uint64_t at) const { return Bytes_LoadU32(file + at); }
    int32_t I32(uint64_t at) const { return static_cast<int32_t>(U32(at)); }
    float F32(uint64_t at) const
    {
        const uint32_t bits = U32(at);
        float v;
        memcpy(&v, &bits, 4);
        return v;
    }
    // A NUL-ended text in the file (null for offset 0); false when it is not.
    bool Text(uint32_t offset, const char** out) const
    {
        *out = nullptr;
        if (offset == 0)
            return true;
        // The NUL must come before the end of the file, so the text can be used in place without
        // reading past the image.
        if (offset >= size || memchr(file + offset, 0, size - offset) == nullptr)
            return false;
        *out = reinterpret_cast<const char*>(file + offset);
        return true;
    }
    // A list {i32 count, count u32 offsets}; each record must hold `bytes`.
    bool List(uint32_t offset, size_t bytes, int32_t* count, const char* what)
    {
        *count = 0;
        if (offset == 0)
            return true;
        // Unlike the room's own lists, a record offset of 0 in this list fails, and a count of
        // zero or less means an empty list.
        if (!Holds(offset, 4))
            return Fail(what);
        const int32_t n = I32(offset);
        if (n <= 0)
            return true;
        // The count is checked against the room left for offsets. With size 100 and offset 80, at
        // most (100 - 80 - 4) / 4 = 4 offsets fit.
        if (uint64_t(n) > (size - offset - 4) / 4)
            return Fail(what);
        for (int32_t i = 0; i < n; ++i) {
            const uint32_t at = U32(offset + 4 + 4 * uint64_t(i));
            if (at == 0 || !Holds(at, bytes))
                return Fail(what);
        }
        *count = n;
        return true;
    }
    // Only valid for a list that List has accepted, with i below the count it gave.
    uint32_t Record(uint32_t list, int32_t i) const { return U32(list + 4 + 4 * uint64_t(i)); }

    // A sprite or sequence record: the two share one layout; the speed,
    // speed type and position are the image's for a sprite, the playback's
    // for a sequence.
    struct AssetRecord {
        const char* name;
        int32_t index;
        float x, y, xScale, yScale;
        uint32_t colour;
        float alpha, speed;
        int32_t speedType;
        float position, angle;
    };
    // Reads without checking. Record bounds come from List, and the name was checked by the first
    // walk, so the ignored Text result holds in the build pass.
    AssetRecord Asset(uint32_t r) const
    {
        AssetRecord a{};
        Text(U32(r), &a.name);
        a.index = I32(r + 4);
        a.x = float(I32(r + 8));
        a.y = float(I32(r + 12));
        a.xScale = F32(r + 16);
        a.yScale = F32(r + 20);
        const uint32_t colour = U32(r + 24);
        // The top byte is alpha and the low 24 bits are the colour. For example 0x80FF0000 gives
        // colour 0xFF0000 and alpha 128 / 255, about 0.5.
        a.colour = colour & 0xFFFFFF;
        a.alpha = float(colour >> 24) / 255.0f;
        a.speed = F32(r + 28);
        a.speedType = I32(r + 32);
        a.position = F32(r + 36);
        a.angle = F32(r + 40);
        return a;
    }

    // Each element gets the next global element id, so element ids follow the order in which
    // elements are added.
    void Add(CLayer* layer, CLayerElement* e)
    {
        e->id = LayerNextElementId++;
        Layer_LinkElement(room, layer, e, false);
    }

    bool Effect(uint32_t record, CLayer* layer, int32_t params);
    bool Data(uint32_t at, int32_t type, CLayer* layer);
    bool Layer(uint32_t record, std::vector<int32_t>& ids);
};

// The value of one parameter record: kind, values per record.
bool ParamShape(int32_t type, int32_t* kind, int32_t* perRecord)
{
    switch (type) {
    case 0: *kind = 1; *perRecord = 1; return true;
    case 1: *kind = 1; *perRecord = 4; return true;
    case 2: *kind = 4; *perRecord = 1; return true;
    default: return false;
    }
}

// Leading spaces and plus signs are skipped, which from_chars does not accept. Text that does not
// parse leaves 0.
float ParseFloat(const char* text)
{
    float v = 0;
    const char* end = text + strlen(text);
    while (text < end && (*text == ' ' || *text == '+'))
        ++text;
    std::from_chars(text, end, v);
    return v;
}

// Called only when the effect type offset is non-zero. In the check pass layer is null, and the
// function returns before using it.
bool Reader::Effect(uint32_t record, CLayer* layer, int32_t params)
{
    const char* type = nullptr;
    if (!Text(U32(record + 40), &type))
        return Fail("the effect type name does not lie inside the file");
    struct Value {
        const char* name;
        int32_t type;
        const char* text;
    };
    std::vector<Value> kept;
    for (int32_t p = 0; p < params; ++p) {
        const uint64_t at = record + kLayerRecord + kParamRecord * uint64_t(p);
        Value v{nullptr, I32(at), nullptr};
        if (!Text(U32(at + 4), &v.name) || !Text(U32(at + 8), &v.text))
            return Fail("an effect parameter's name or value does not lie inside the file");
        int32_t kind = 0, per = 0;
        // Records with no value text, an unknown type, or a value naming a .png or .jpg file are
        // dropped in both passes, but their name and value offsets must still lie inside the file.
        if (v.text == nullptr || !ParamShape(v.type, &kind, &per) || strstr(v.text, ".png") != nullptr ||
            strstr(v.text, ".jpg") != nullptr)
            continue;
        kept.push_back(v);
    }
    if (!build)
        return true;
    auto* info = new LayerEffectInfo();
    info->type = Duplicate(type);
    // One parameter per run of records of one name (and type).
    std::vector<std::pair<size_t, size_t>> runs;
    // Consecutive records with the same type and name, a null name matching an empty one, make a
    // single parameter. For example, records A, A, B give two runs, (0, 2) and (2, 1).
    for (size_t i = 0; i < kept.size(); ++i) {
        const bool same = i > 0 && kept[i].type == kept[i - 1].type &&
                          strcmp(kept[i].name != nullptr ? kept[i].name : "",
                                 kept[i - 1].name != nullptr ? kept[i - 1].name : "") == 0;
        if (same)
            ++runs.back().second;
        else
            runs.emplace_back(i, 1);
    }
    info->paramCount = static_cast<int32_t>(runs.size());
    info->params = runs.empty() ? nullptr
                                : static_cast<LayerEffectParam*>(
                                      KILN_ALLOC(sizeof(LayerEffectParam) * runs.size(), true));
    for (size_t r = 0; r < runs.size(); ++r) {
        LayerEffectParam& param = info->params[r];
        const Value& first = kept[runs[r].first];
        int32_t kind = 0, per = 0;
        ParamShape(first.type, &kind, &per);
        param.name = Duplicate(first.name != nullptr ? first.name : "");
        param.kind = kind;
        // For example, a run of three type 1 records gives count 12: twelve floats, 48 bytes.
        param.count = per * static_cast<int32_t>(runs[r].second);
        const size_t width = kind == 4 ? sizeof(char*) : 4;
        param.values = KILN_ALLOC(width * size_t(param.count), true);
        for (size_t k = 0; k < runs[r].second; ++k) {
            const char* text = kept[runs[r].first + k].text;
            if (kind == 4) {
                static_cast<char**>(param.values)[k] = Duplicate(text);
            } else if (per == 1) {
                static_cast<float*>(param.values)[k] = ParseFloat(text);
            } else if (text[0] == '#') {
                const uint32_t v = static_cast<uint32_t>(strtoul(text + 1, nullptr, 16));
                float* out = static_cast<float*>(param.values) + 4 * k;
                out[0] = float(v & 0xFF) / 255.0f;
                out[1] = float((v >> 8) & 0xFF) / 255.0f;
                out[2] = float((v >> 16) & 0xFF) / 255.0f;
                out[3] = float(v >> 24) / 255.0f;
            }
        }
    }
    // Cleared again by Data when the layer's type is the effect type. That works because Layer
    // calls Effect before Data.
    info->affectsThisLayerOnly = true;
    layer->effectInfo = info;
    return true;
}

bool Reader::Data(uint32_t at, int32_t type, CLayer* layer)
{
    switch (type) {
    case ROOM_LAYER_BACKGROUND: {
        if (!Holds(at, kBackgroundData))
            return Fail("the background data runs past the end of the file");
        if (!build)
            return true;
        // The background element takes the layer's name pointer, which points into the file image.
        auto* e = static_cast<CLayerBackgroundElement*>(Layer_NewElement(LAYER_ELEMENT_BACKGROUND));
        auto* b = new LayerBackground();
        b->visible = I32(at) != 0;
        b->foreground = I32(at + 4) != 0;
        b->index = I32(at + 8);
        b->htiled = I32(at + 12) != 0;
        b->vtiled = I32(at + 16) != 0;
        b->stretch = I32(at + 20) != 0;
        const uint32_t colour = U32(at + 24);
        b->colour = colour & 0xFFFFFF;
        b->alpha = float(colour >> 24) / 255.0f;
        b->imageIndex = F32(at + 28);
        b->imageSpeed = F32(at + 32);
        b->speedType = I32(at + 36);
        e->background = b;
        e->name = layer->name;
        Add(layer, e);
        return true;
    }
    case ROOM_LAYER_INSTANCES: {
        if (!Holds(at, 4))
            return Fail("the instance list runs past the end of the file");
        const int32_t n = I32(at);
        // A count of zero or less gives no instances. The bound check runs in both passes, but
        // elements are made only when build is set.
        if (n > 0 && uint64_t(n) > (size - at - 4) / 4)
            return Fail("the instance list runs past the end of the file");
        for (int32_t i = 0; build && i < n; ++i) {
            CLayerInstanceElement* e = Layer_NewInstanceElement();
            e->instanceId = I32(at + 4 + 4 * uint64_t(i));
            Add(layer, e);
        }
        return true;
    }
    case ROOM_LAYER_ASSETS: {
        if (!Holds(at, 12))
            return Fail("the asset lists run past the end of the file");
        int32_t nTiles, nSprites, nSequences;
        const uint32_t tiles = U32(at), sprites = U32(at + 4), sequences = U32(at + 8);
        if (!List(tiles, ROOM_RECORD_SIZE, &nTiles, "the tile list does not lie inside the file") ||
            !List(sprites, kAssetRecord, &nSprites, "the sprite list does not lie inside the file") ||
            !List(sequences, kAssetRecord, &nSequences, "the sequence list does not lie inside the file"))
            return false;
        // Names are checked here, in both passes, so the build pass can read them through Asset
        // without checking again.
        for (int32_t i = 0; i < nSprites + nSequences; ++i) {
            const uint32_t r = i < nSprites ? Record(sprites, i) : Record(sequences, i - nSprites);
            const char* name;
            if (!Text(U32(r), &name))
                return Fail("a sprite or sequence name does not lie inside the file");
        }
        if (!build)
            return true;
        // Elements are added as all tiles first, then sprites, then sequences, so their ids rise
        // in that order.
        for (int32_t i = 0; i < nTiles; ++i) {
            const uint32_t r = Record(tiles, i);
            auto* e = static_cast<CLayerTileElement*>(Layer_NewElement(LAYER_ELEMENT_TILE));
            e->x = float(I32(r));
            e->y = float(I32(r + 4));
            e->background = I32(r + 8);
            e->sourceX = I32(r + 12);
            e->sourceY = I32(r + 16);
            e->width = I32(r + 20);
            e->height = I32(r + 24);
            e->xScale = F32(r + 36);
            e->yScale = F32(r + 40);
            const uint32_t colour = U32(r + 44);
            e->colour = colour & 0xFFFFFF;
            e->alpha = float(colour >> 24) / 255.0f;
            e->visible = true;
            Add(layer, e);
        }
        for (int32_t i = 0; i < nSprites; ++i) {
            const AssetRecord a = Asset(Record(sprites, i));
            auto* e = static_cast<CLayerSpriteElement*>(Layer_NewElement(LAYER_ELEMENT_SPRITE));
            e->name = a.name;
            e->spriteIndex = a.index;
            e->x = a.x;
            e->y = a.y;
            e->xScale = a.xScale;
            e->yScale = a.yScale;
            e->colour = a.colour;
            e->alpha = a.alpha;
            e->imageSpeed = a.speed;
            e->speedType = a.speedType;
            // A sprite's one position value is used both as its image index and as its sequence
            // position.
            e->imageIndex = e->sequencePosition = a.position;
            e->headDirection = 1;
            e->angle = a.angle;
            Add(layer, e);
        }
        for (int32_t i = 0; i < nSequences; ++i) {
            const AssetRecord a = Asset(Record(sequences, i));
            auto* e = static_cast<CLayerSequenceElement*>(Layer_NewElement(LAYER_ELEMENT_SEQUENCE));
            e->name = a.name;
            e->sequenceIndex = a.index;
            e->x = a.x;
            e->y = a.y;
            e->xScale = a.xScale;
            e->yScale = a.yScale;
            e->colour = a.colour;
            e->alpha = a.alpha;
            e->speed = a.speed;
            e->speedType = a.speedType;
            e->headPosition = a.position;
            e->angle = a.angle;
            Add(layer, e);
        }
        return true;
    }
    case ROOM_LAYER_TILEMAP: {
        if (!Holds(at, 12))
            return Fail("the tile map runs past the end of the file");
        const int32_t set = I32(at), w = I32(at + 4), h = I32(at + 8);
        // A negative tile set means the layer has no tile map. The size is then neither checked
        // nor used.
        if (set < 0)
            return true;
        if (w < 0 || h < 0)
            return Fail("the tile map has a negative size");
        // The cells are 4 bytes each after the 12-byte header. For example, w 10 and h 5 need 200
        // bytes at at + 12. The 64-bit product cannot overflow for any i32 sizes.
        const uint64_t bytes = uint64_t(w) * uint64_t(h) * 4;
        if (!Holds(at + 12, bytes))
            return Fail("the tile map's cells run past the end of the file");
        if (!build)
            return true;
        auto* e = static_cast<CLayerTilemapElement*>(Layer_NewElement(LAYER_ELEMENT_TILEMAP));
        e->tileSet = set;
        e->width = w;
        e->height = h;
        // The cells are used in place in the file image, and cellsInFile marks that. A zero width
        // or height leaves no cells.
        e->cells = bytes > 0 ? reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(file) + at + 12) : nullptr;
        e->cellsInFile = true;
        e->name = layer->name;
        Add(layer, e);
        return true;
    }
    case ROOM_LAYER_EFFECT:
        if (build && layer->effectInfo != nullptr)
            layer->effectInfo->affectsThisLayerOnly = false;
        return true;
    default:
        // No data (type 5) and types this runner does not know.
        return true;
    }
}

bool Reader::Layer(uint32_t record, std::vector<int32_t>& ids)
{
    // The id is read first, so every later failure message names it. ids collects the ids of
    // earlier layers in this walk.
    layerId = I32(record + 4);
    for (int32_t id : ids)
        if (id == layerId)
            return Fail("another layer of the room has this id");
    ids.push_back(layerId);
    const char* name = nullptr;
    if (!Text(U32(record), &name))
        return Fail("the name does not lie inside the file");
    const int32_t params = I32(record + 44);
    // List has guaranteed kLayerRecord bytes at record, so the subtraction cannot wrap.
    if (params < 0 || uint64_t(params) > (size - record - kLayerRecord) / kParamRecord)
        return Fail("the effect parameters run past the end of the file");
    const uint32_t type = U32(record + 8);
    // For example, two parameters put the type data at record + 48 + 24 = record + 72.
    const uint64_t data = record + kLayerRecord + kParamRecord * uint64_t(params);
    CLayer* layer = nullptr;
    if (build) {
        layer = Layer_NewLayer();
        layer->id = layerId;
        layer->name = name;
        layer->depth = I32(record + 12);
        layer->xOffset = F32(record + 16);
        layer->yOffset = F32(record + 20);
        layer->hSpeed = F32(record + 24);
        layer->vSpeed = F32(record + 28);
        layer->visible = I32(record + 32) != 0;
        layer->effectEnabled = layer->effectEnabledRequested = I32(record + 36) != 0;
    }
    if (U32(record + 40) != 0 && !Effect(record, layer, params))
        return false;
    if (data > UINT32_MAX || !Data(static_cast<uint32_t>(data), static_cast<int32_t>(type), layer))
        return false;
    // A layer is inserted only after its effect and data were read without error.
    if (build) {
        Layer_Insert(room, layer);
        // LayerMaxLoadedId keeps the largest layer id loaded so far.
        if (layer->id > LayerMaxLoadedId)
            LayerMaxLoadedId = layer->id;
    }
    return true;
}

} // namespace

namespace {

bool Walk(CRoom* room, const uint8_t* file, size_t fileSize, uint32_t listOffset, bool build, std::string* error)
{
    Reader r{file, fileSize, build, room, error};
    int32_t count = 0;
    if (!r.List(listOffset, kLayerRecord, &count, "the layer list does not lie inside the file"))
        return false;
    std::vector<int32_t> ids;
    for (int32_t i = 0; i < count; ++i) {
        r.layerIndex = i;
        // Reset so that a failure is never reported with the previous layer's id.
        r.layerId = 0;
        if (!r.Layer(r.Record(listOffset, i), ids))
            return false;
    }
    return true;
}

} // namespace

bool Room_CheckLayers(const uint8_t* file, size_t fileSize, uint32_t listOffset, std::string* error)
{
    // No file, or no layer list, counts as a success.
    return file == nullptr || listOffset == 0 || Walk(nullptr, file, fileSize, listOffset, false, error);
}

bool Room_LoadLayers(CRoom* room, const uint8_t* file, size_t fileSize, uint32_t listOffset, std::string* error)
{
    if (room == nullptr || file == nullptr || listOffset == 0)
        return true;
    // The pools are set up even when the check walk then fails.
    Layer_InitPools();
    // The build walk runs only after a full check walk has succeeded, so a bad list leaves the
    // room with no layers from this call.
    return Walk(room, file, fileSize, listOffset, false, error) && Walk(room, file, fileSize, listOffset, true, error);
}
