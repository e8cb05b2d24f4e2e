// The ROOM chunk of the game builder: the text of one room, its layout and
// its dump.
//
//   room rm_start               a ROOM entry (index = order of room statements)
//     caption "Level 1"         left out: offset 0
//     size 640 480              width height
//     speed 30
//     persistent 0              the raw i32 words (non-zero is true)
//     colour 0xC0C0C0
//     show_colour 1
//     code rm_code              creation code entry (-1: none, the default)
//     flags 0x00020001          bit 0 views, bit 1 clear before views, bit 2 no
//                               display clear; bits 16-31 the entry version
//     physics 1 0 9.8 0.1       enabled gravity-x gravity-y pixels-to-metres
//     unread 0 0 0 0            the four words at byte 60
//                               (both: version 6+, or entry version 2+)
//     background 1 0 3 0 0 1 1 0 0 1   visible foreground index x y tile-x
//                               tile-y h-speed v-speed stretch (at most 8)
//     view 1 0 0 640 480 0 0 640 480 32 32 -1 -1 -1   visible view x y w h,
//                               port x y w h, borders, speeds, followed (at most 8)
//     instance 10 20 0 100001 code -1 1 1 1 0 0xFFFFFFFF 0   x y object id,
//                               creation and pre-create code (-1 none), x and y
//                               scale, image speed, image index, colour, angle
//     tile 0 0 1 0 0 16 16 100 10000001 1 1 0xFFFFFFFF   x y background
//                               source-x source-y width height depth id x and y
//                               scale colour
//     empty instances           a list of count 0 (instead of no list); also
//                               backgrounds, views, tiles
//     sequences 0 2             the sequence list (entry version 3+)
//     layer Backdrop 3 assets 100 0 0 0 0 1 1   name id type depth x-offset
//                               y-offset h-speed v-speed visible fx-enabled;
//                               type background, instances, assets, tilemap,
//                               none or effect (entry version 2+). The
//                               statements below add to the last layer:
//     layer_effect "_filter_tintfilter"         its effect type name
//     layer_param 1 "g_TintCol" "#FF0000FF"     parameter type (0 float,
//                               1 colour, 2 text), name, value text
//     layer_background 1 0 3 0 0 0 0xFFFFFFFF 0 1 0   visible foreground
//                               index h-tiled v-tiled stretch colour
//                               image-index image-speed speed-type
//     layer_instances 100001 100002              instance ids
//     layer_tile 0 0 1 0 0 16 16 100 7 1 1 0xFFFFFFFF   as 'tile'
//     layer_sprite spr 0 10 20 1 1 0xFFFFFFFF 1 0 0 0   name index x y
//                               x-scale y-scale colour speed speed-type
//                               image-index angle
//     layer_sequence seq 0 10 20 1 1 0xFFFFFFFF 1 0 0 0  name index x y
//                               x-scale y-scale colour speed speed-type
//                               head-position angle
//     layer_tilemap 0 2 1 5 6   tile set, width, height, then the cells
//   end
//   room-empty                  a ROOM slot of 0 (a hole)
//
// An entry of entry version 2 or more gets a layer list (empty without
// layer statements); an assets layer always has its three lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Kasm_Syntax.h"

struct GameRoomDef {
    int line = 0;
    bool empty = false;
    std::string name;
    bool hasCaption = false;
    std::string caption;
    int64_t width = 640, height = 480, speed = 30, persistent = 0, colour = 0xC0C0C0, showColour = 1;
    std::string code;  // empty: -1
    int codeLine = 0;
    uint32_t flags = 0;
    bool hasPhysics = false;
    int physicsLine = 0;
    int64_t physicsEnabled = 0;
    float gravityX = 0, gravityY = 0, pixelsToMetres = 0.1f;
    uint32_t unread[4] = {0, 0, 0, 0};
    std::vector<std::vector<int64_t>> backgrounds, views;
    struct Instance {
        int line = 0;
        int64_t x = 0, y = 0, object = 0, id = 0;
        std::string code, preCode;  // "-1": none
        float xScale = 1, yScale = 1, speed = 1;
        int64_t index = 0;
        uint32_t colour = 0xFFFFFFFF;
        float angle = 0;
    };
    std::vector<Instance> instances;
    struct Tile {
        int64_t words[9] = {};
        float xScale = 1, yScale = 1;
        uint32_t colour = 0xFFFFFFFF;
    };
    std::vector<Tile> tiles;
    bool emptyLists[4] = {false, false, false, false};  // backgrounds, views, instances, tiles
    bool hasSequences = false;
    int sequencesLine = 0;
    std::vector<int64_t> sequences;
    struct Param {
        int64_t type = 0;
        std::string name, value;
    };
    struct Asset {  // a sprite or sequence record
        std::string name;
        int64_t index = 0, x = 0, y = 0;
        float xScale = 1, yScale = 1;
        uint32_t colour = 0xFFFFFFFF;
        float speed = 1;
        int64_t speedType = 0;
        float position = 0, angle = 0;
    };
    struct Layer {
        int line = 0;
        std::string name;
        int64_t id = 0, type = 5, depth = 0;
        float x = 0, y = 0, hSpeed = 0, vSpeed = 0;
        int64_t visible = 1, effectEnabled = 1;
        bool hasEffect = false;
        std::string effect;
        std::vector<Param> params;
        std::vector<uint32_t> background;  // 10 words when set
        std::vector<int64_t> instances;
        std::vector<Tile> tiles;
        std::vector<Asset> sprites, sequences;
        int64_t tileSet = -1, width = 0, height = 0;
        std::vector<uint32_t> cells;
    };
    std::vector<Layer> layers;
};

// One statement inside a room block; false with the error.
bool GameRoom_Line(GameRoomDef& room, int line, const std::vector<kasm::Token>& t, std::string& error);
// Errors a room has against the version and the code entries (line, message).
void GameRoom_Check(const GameRoomDef& room, int version, const std::function<bool(const std::string&)>& hasCode,
                    std::vector<std::pair<int, std::string>>& errors);
// The texts of the rooms, in the order they join the string table.
void GameRoom_Strings(const std::vector<GameRoomDef>& rooms, const std::function<void(const std::string&)>& str);
// Appends the ROOM payload (its offsets are file offsets).
void GameRoom_Layout(const std::vector<GameRoomDef>& rooms, int version, std::vector<uint8_t>& file,
                     const std::function<uint32_t(const std::string&)>& name,
                     const std::function<int32_t(const std::string&)>& code);
// Dumps the ROOM payload back to statements; false with the error.
bool GameRoom_Dump(const uint8_t* file, size_t fileSize, size_t payload, size_t size, int version,
                   const std::vector<std::string>& codeNames, std::string& out, std::string& error);
