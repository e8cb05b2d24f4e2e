// gamebuilder: a game data file from a readable text, and the text back from
// a file. Tests build their fixtures with it; the command line does the same.
//
// The file is the runner's container: "FORM", u32 (file size - 8), then
// chunks {char tag[4], u32 payload size, payload}, written in the order GEN8
// (or GEN7, GENL), STRG, EXTN (only when the text has extensions), SCPT, GLOB,
// KLEN and FEAT when given, CODE, VARI, FUNC, then OPTN, PATH, OBJT and ROOM when given,
// then the raw chunks (the scripts before FUNC, which resolves script names
// when it is linked). Every name field is the file offset of
// a text inside STRG (the byte after the record's length word); every
// reference chain is laid out in code order, the way the loaders walk it.
//
// The text is line based; ";" starts a comment; names may be bare or quoted.
// Each chunk has its own statements, so later chunks add new keywords:
//
//   header                      the GEN8 fields (all optional)
//     tag GEN7                  the header chunk's tag (GEN8, GEN7 or GENL)
//     version 15                format version byte: above 14 the newer code layout
//                               (0 to 15: each version's layout, the room order
//                               moving as fields were added in front of it)
//     debug_off 1               nonzero: no debug server
//     config "Default"          texts: left out means offset 0
//     name "demo"
//     display "Demo"            version 10 and above
//     major 2                   above 1: the layered format (version 8 and above)
//     game_id 7
//     last_instance 100000
//     last_tile 10000000
//     window 800 480 2          width height flags (version 8 and above)
//     features 0xFF             u64 feature word (version 12 and above)
//     port 6502                 debugger port (version 14 and above)
//     rooms 0 1 2               the room order
//     speed 60                  game speed (version 14 and above, layered)
//   end
//   strings                     texts put first in STRG, in this order
//     "hello"
//   end
//   vari 0 0 4                  newer VARI header: globals, instance variables,
//                               most locals (default: 0 0 and the largest locals)
//   variable x -1 5             a VARI entry: name [instance type, compiler id]
//   function show_debug_message a FUNC entry (called functions are added anyway)
//   code main locals 1 args 2 flags 0
//     .local 0 i                a code-locals record entry (newer format)
//     push.i.i 5                kasm text to the line "end"
//   end
//   code inner in main at 8 args 1   a function sharing main's bytecode from byte 8
//   script main main [constructor]   SCPT entry: name, code entry ("-": none)
//   script-empty                     an SCPT slot of 0
//   global main                      GLOB entry: a code entry run at start
//   gameend main                     KLEN entry: a code entry run at game end
//                                    ("gameend" alone: an empty KLEN)
//   feature "name"                   FEAT entry: a feature name (a STRG text)
//   feature-empty                    FEAT entry of offset 0 ("feature" alone: empty FEAT)
//   chunk ABCD 1 2 3                 a raw chunk: tag and payload bytes (none:
//                                    size 0); raw chunks come last, in order
//   object obj_wall             OBJT entry (index = order of object statements)
//     sprite 5                  sprite word (0x80000005: bit 31 is the marker)
//     visible 1                 also managed, solid, persistent (0 or 1)
//     depth 0
//     parent -1                 parent object index; also mask
//     physics 1 0 1 0.5 0.1 0 0.1 0.1   uses sensor shape density restitution
//                               group linear-damping angular-damping (version 6+)
//     physics9 0.2 1 0          friction awake kinematic (version 9+)
//     point 0 0                 a shape point (version 6+)
//     event 0 0 create_code     event type, subtype and the code entry it runs
//   end
//   object-empty                an OBJT slot of 0 (an index without a definition)
//   path p_route                PATH entry (index = order of path statements)
//     kind 1                    0 straight, 1 smooth (stored as given)
//     closed 0                  nonzero: closed; also precision (default 4)
//     point 0 0 100             x y speed
//   end
//   path-empty                  a PATH slot of 0
//   room rm_start ... end       a ROOM entry; its statements are listed in
//   room-empty                  GameBuilder_Room.h
//   options newer               OPTN in the newer (or older) layout
//     layout 2                  the newer layout's version word
//     flags 0x20000000          the 64-bit option flags (older: its switches)
//     scale 100
//     colour 0xFFFFFF
//     settings 0 0              integer settings A and B
//     text "x"                  the text field (left out: offset 0)
//     switch56 1
//     constant "name" "value"
//   end
//   extension "ext" version "1.0" tag "t" extra "x"   an EXTN package (fields optional)
//     file "ext.so" init "ext_init" final "ext_final" kind 1
//     func ext_add 3 symbol "add" kind 12 returns real args real text
//                                     a function of the last file: name, id,
//                                     then (all optional, args last) its
//                                     symbol, kind, result and argument types
//                                     (real, text or a number)
//     file-empty                      a file offset of 0
//     option "Level" real "0.1"       an option: name, kind (bool, real, text
//                                     or a number), value (stored in base64)
//     option-base64 "Raw" text "dGV4dA=="   the stored base64 text itself
//     option-empty                    an option offset of 0
//   end
//   extension-empty                   a package offset of 0
//   timeline tl_intro           TMLN entry (index = order of timeline statements)
//     moment 0 main             step time and the code entry its event runs
//     moment 10 -               a moment without an event record
//   end                         (steps ascend)
//   timeline-empty              a TMLN slot of 0
//   tags                        TAGS chunk (once)
//     version 1                 the chunk's version word (default 1)
//     tag "enemy"               the tag-name table, in order
//     asset 6 0 "enemy" "boss"  an asset record: type, index, its tag names
//   end
//
// A moment's event is an object event record {subtype 0, one action, its
// offset} followed by a 36-byte action whose last word is the code index.
// TMLN and TAGS follow FUNC; tag texts are STRG texts. Sequences ("sequence ...
// end", "sequence-empty") and animation curves ("animcurve ... end") are listed in
// GameBuilder_Sequence.h; SEQN follows TAGS, ACRV comes just before SEQN.
//   page 64 32 mip 1 flags 1 index 0 png fill 0xFF0000FF
//                               a TXTR page: size, mipmap value, flags (bit 0:
//                               scalable), index within its group, then the
//                               image: png fill RRGGBBAA (a PNG of one colour),
//                               raw fill WORD [format 1] (a "RAW " block; format
//                               1 holds 16-bit pixels), file "x.png" (its bytes),
//                               data "base64" (the dump's form) or external (no
//                               data: the page lives in a file of its own)
//   entry 0 0 0 16 16 2 3 12 10 20 20   a TPAG entry: page, x y w h, x and y
//                               offset, crop width and height, frame width and
//                               height
//   group "level1" dir "tex" ext ".png" type 1 textures 0 1
//                               a TGIN group: name, directory and extension of
//                               its files (left out: offset 0), load type, and
//                               its TXTR page numbers
//   embedded "fallbacktexture" entry 0   an EMBI image naming a TPAG entry
//
// TGIN, TPAG, TXTR and EMBI follow OBJT, in that order. The shader
// statements (SHDR, after TAGS) are listed in GameBuilder_Shaders.h.
//   sprite spr_ball ... end     an SPRT entry (old or extended form, frames naming
//   sprite-empty                TPAG entries, stored masks, raw vector and
//                               skeleton bodies, skeletons from their JSON, atlas
//                               and pages; GameBuilder_Sprites.cpp lists
//                               its statements); SPRT follows EMBI
//
// Statements for the debug companion (the ".vxdebug" file beside the game),
// which is written only when the text has any of them:
//
//   source main                 the source text of code entry main: the lines
//   x = 1                       as they are (no comments, no quoting), joined
//   end                         by newlines, up to a line that is just "end"
//   source main "x = 1\n"       or the text quoted on one line (escapes as kasm;
//                               the only form for a text with a line "end")
//   lines main 0 0 8 6          main's line table: pairs of bytecode offset and
//                               source position (code points from the start),
//                               in ascending offset order; may be repeated
//   code main
//     .line 2                   in a code body: the next instruction comes from
//     push.i.i 1                line 2 of the entry's source (its line table is
//   end                         then made from these marks alone)
//
//   instance_name "inst_a"      the next entry of the instance-name table (INST:
//                               u32 count, then the names, each 0-ended)
//
// The companion is the same container: DBGI {u32 code count, per code entry
// the i32 number of its line-table record (-1: none), u32 record count, the
// records' offsets, then the records {u32 word count, offset/position pairs}}
// and SCPT {u32 code count, per code entry the offset of a u32 cell (0: no
// source), the cells, each holding the offset of its text, then the texts,
// 0-ended and padded to 4 bytes}.
//
// Variables and functions referenced by the code are added to VARI and FUNC
// after the declared ones, in order of first use. A chain's distance takes the
// operand's low 28 bits (29 in the older layout), so a linked reference cannot
// also carry bit27 (nor, in the older layout, array). Older-layout code is
// written in the older opcode numbering the loader rewrites; instructions that
// numbering lacks (push.i.i and the other short pushes, popz, comparison kinds
// above 6) are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct GameBuilderError {
    int line;             // 1-based line of the text
    std::string message;  // without the line number
};

// Builds the file; false with every error found when the text is bad. When
// companion is given it receives the debug companion, or stays empty when the
// text has no source, lines or .line statements. Relative names of files
// the text reads (pages, audio entries) are taken from fileBase when given
// (the command line gives the text's directory), else from the working
// directory.
bool GameBuilder_Build(const std::string& text, std::vector<uint8_t>& file, std::vector<GameBuilderError>& errors,
                       std::vector<uint8_t>* companion = nullptr, const std::string& fileBase = {});

// The audio-group side files the text gives ("audiogroup-audio" statements,
// GameBuilder_Audio.h): each group's index and file, which is written as
// "audiogroup<N>.dat" beside the game (GameBuilder_GroupFilePath). False with
// the errors when the text does not build.
using GameGroupFiles = std::vector<std::pair<int32_t, std::vector<uint8_t>>>;
bool GameBuilder_BuildGroupFiles(const std::string& text, GameGroupFiles& files, std::vector<GameBuilderError>& errors,
                                 const std::string& fileBase = {});
std::string GameBuilder_GroupFilePath(const std::string& gamePath, int32_t group);

// The companion's path for a game file path, as the runner looks for it:
// everything from the last '.' replaced by ".vxdebug" (appended when there
// is no '.').
std::string GameBuilder_CompanionPath(const std::string& gamePath);

// Dumps a file back to text. False, with one clear error, for a truncated or
// malformed file, or one that holds data the text does not keep (the text is
// checked by building it again and comparing the bytes).
bool GameBuilder_Dump(const uint8_t* data, size_t size, std::string& text, std::string& error);

// Dumps a file and its debug companion (the companion's statements follow the
// file's). False, with one clear error, when either cannot be dumped or the
// companion holds what the text does not keep.
bool GameBuilder_DumpWithCompanion(const uint8_t* data, size_t size, const uint8_t* companion, size_t companionSize,
                                   std::string& text, std::string& error);
