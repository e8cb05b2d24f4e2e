// The platform family ("Vexel.."), the window-handle and clipboard names
// ("Misc..") and the built-in variables 209..214 (see Function_Platform.h).
#include "library/Function_Platform.h"

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "audio/Video_Main.h"
#include "containers/DS_Grid.h"
#include "containers/DS_Slots.h"
#include "foundation/Http_RequestContext.h"
#include "foundation/LoadSave.h"
#include "foundation/MemoryManager.h"
#include "foundation/Platform_ServicesM.h"
#include "foundation/Support_Console.h"
#include "foundation/Support_Hashes.h"
#include "foundation/Support_Text.h"
#include "foundation/Support_Timing.h"
#include "graphics/Graphics_RoomDraw.h"
#include "graphics/Graphics_Window.h"
#include "library/Variable_BuiltIn_Seams.h"
#include "library/Variable_BuiltIn_Values.h"
#include "script/Code_Array.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "script/Code_Value.h"
#include "vm/Code_Function.h"

// The GUI size settings shared with the graphics code; each display_set_gui_size or
// display_set_gui_maximise call resets the whole struct to its defaults before setting its own
// fields, so the two modes never mix.
GuiSizeState g_GuiSize;

namespace {

// Virtual key handles run 1..128; VirtualKeyIndex turns them into record indices 0..127.
constexpr int kVirtualKeys = 128;
// Device_GetRawMouseX and Device_GetRawMouseY accept devices 0..10, one more than the GUI-space
// and button checks below, which stop at 9.
constexpr int kRawDevices = 11;  // raw positions: devices 0..10
constexpr int kGuiDevices = 10;  // GUI positions: devices 0..9
// The text Platform_GetDeviceId gives when it has no identifier; on a match os_get_info adds no
// "udid" key at all.
constexpr char kNoDeviceId[] = "NOT YET SUPPORTED";

// The fixed-answer stubs that both the tables here and the other platforms' name runs point at.
void F_Zero(RValue& result, CInstance*, CInstance*, int, RValue*) { SetReal(&result, 0.0); }
void F_MinusOne(RValue& result, CInstance*, CInstance*, int, RValue*) { SetReal(&result, -1.0); }
// Leaves the result exactly as the caller passed it in, so a script sees whatever the VM put
// there.
void F_Nothing(RValue&, CInstance*, CInstance*, int, RValue*) {}
// Only prints the notice; the result is left untouched, as with F_Nothing.
void F_Deprecated(RValue&, CInstance*, CInstance*, int, RValue*)
{
    // No address follows the notice: only the words and " \n".
    g_pConsole->Output("IAP routine has been deprecated. Please see Helpdesk for more details.  \n");
}

// ---- virtual keys ------------------------------------------------------------------------------

void F_VirtualKeyAdd(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    // The shell's answer is passed straight back: per LibraryPlatform, the new handle (index + 1),
    // or -1 when no key could be added or no shell is installed.
    SetReal(&result, Library_Platform().VirtualKeyAdd(GetArgInt32(args, 0), GetArgInt32(args, 1),
                                                       GetArgInt32(args, 2), GetArgInt32(args, 3),
                                                       GetArgInt32(args, 4)));
}

// The handle's record index, or -1 after raising the error.
int VirtualKeyIndex(RValue* args)
{
    // Handles outside 1..128 raise the error and yield -1; for example, handle 5 maps to record 4,
    // while 0 and 129 are both rejected.
    const int id = GetArgInt32(args, 0);
    if (id < 1 || id > kVirtualKeys) {
        RaiseRuntimeError("Illegal virtual key handle");
        return -1;
    }
    return id - 1;
}

// Delete, show and hide all share VirtualKeyIndex, so a bad handle raises one error and the shell
// is never called.
void F_VirtualKeyDelete(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    const int index = VirtualKeyIndex(args);
    if (index >= 0)
        Library_Platform().VirtualKeyFree(index);
}

void F_VirtualKeyShow(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    const int index = VirtualKeyIndex(args);
    if (index >= 0)
        Library_Platform().VirtualKeyShow(index, true);
}

void F_VirtualKeyHide(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    const int index = VirtualKeyIndex(args);
    if (index >= 0)
        Library_Platform().VirtualKeyShow(index, false);
}

// ---- cloud and URLs ----------------------------------------------------------------------------

bool CheckTwo(int argc, RValue* args)
{
    // Both cloud save names are registered with two arguments; any other count is refused before
    // any argument is read.
    if (argc != 2) {
        RaiseRuntimeError("Illegal argument count");
        return false;
    }
    // Passes unless both arguments fail to be strings, so one string argument is enough to get
    // through.
    if (ValueKind(args[0]) != VALUE_STRING && ValueKind(args[1]) != VALUE_STRING) {
        RaiseRuntimeError("Illegal argument type");
        return false;
    }
    return true;
}

void F_CloudFileSave(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    // The result is preset to 0, so each early return (bad arguments or an unreadable file)
    // answers 0 rather than a request id.
    SetReal(&result, 0.0);
    if (!CheckTwo(argc, args))
        return;
    const char* name = ValueStringText(args[0]);
    int64_t size = 0;
    // The whole game file is read into one buffer; a null return means it could not be read, and
    // the name is printed, or "" when null.
    uint8_t* bytes = LoadSave_ReadGameFile(name, &size);
    if (bytes == nullptr) {
        g_pConsole->Output("ERROR!!! :: Failed to open file: %s\n", name != nullptr ? name : "");
        return;
    }
    // This platform has no cloud: the request's id is answered and no
    // completion follows.
    Cloud_Save(reinterpret_cast<const char*>(bytes), ValueStringText(args[1]), nullptr);
    // The buffer is freed only after Cloud_Save has returned, since the save reads it as its text.
    KILN_FREE(bytes);
    // On success the script gets NextAsyncRequestId as its request id.
    SetReal(&result, NextAsyncRequestId);
}

void F_CloudStringSave(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    SetReal(&result, 0.0);
    if (!CheckTwo(argc, args))
        return;
    Cloud_Save(ValueStringText(args[0]), ValueStringText(args[1]), nullptr);
    SetReal(&result, NextAsyncRequestId);
}

void F_CloudSynchronise(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    // The id is stored before the synchronise call is made, unlike the saves, which set it after.
    SetReal(&result, NextAsyncRequestId);
    Cloud_Synchronise(nullptr);
}

bool StartsWithIgnoringCase(const char* text, const char* prefix)
{
    // Compares only strlen(prefix) characters without regard to case; for example, "FILE:/x" and
    // "JavaScript:alert" both match their prefixes.
    return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

// url_open and its two siblings. Files are never opened: a game could have
// written a launcher into its save area. Only web and mail addresses go to
// the fixed opener (no shell), and the opener's own allow-list holds too.
void OpenUrl(RValue& result, int argc, int wanted, RValue* args)
{
    // Every outcome answers 0; only the argument checks raise errors.
    SetReal(&result, 0.0);
    // The three url_open names differ only in how many arguments they must get (1, 2 or 3); only
    // the first argument is ever read.
    if (argc != wanted) {
        RaiseRuntimeError("Illegal argument count");
        return;
    }
    if (ValueKind(args[0]) != VALUE_STRING) {
        RaiseRuntimeError("Illegal argument type");
        return;
    }
    const char* url = ValueStringText(args[0]);
    const char* colon = std::strchr(url, ':');
    // No colon, or a colon as the second character (as in "C:/game/x.txt"), is taken as a file
    // name rather than a protocol.
    if (colon == nullptr || colon - url == 1) {
        // A name found in neither the save area nor the bundle raises the error; a name that is
        // found is only logged, never opened.
        if (!SaveArea_FileExists(url) && !Bundle_FileExists(url)) {
            RaiseRuntimeError("Protocol missing from URL. Should start with http, https, mailto etc or reference a "
                              "saved or included file.");
            return;
        }
        g_pConsole->Output("url_open: files are not opened (%s)\n", url);
        return;
    }
    // The "file:/" and "javascript:" schemes are refused outright, even though they have a
    // protocol.
    if (StartsWithIgnoringCase(url, "file:/") || StartsWithIgnoringCase(url, "javascript:")) {
        RaiseRuntimeError("Requested URI protocol is not supported.");
        return;
    }
    Platform_OpenURL(url);
}

void F_UrlOpen(RValue& result, CInstance*, CInstance*, int argc, RValue* args) { OpenUrl(result, argc, 1, args); }
void F_UrlOpenExt(RValue& result, CInstance*, CInstance*, int argc, RValue* args) { OpenUrl(result, argc, 2, args); }
void F_UrlOpenFull(RValue& result, CInstance*, CInstance*, int argc, RValue* args) { OpenUrl(result, argc, 3, args); }

// Always "localhost"; the one argument it is registered with is ignored.
void F_UrlGetDomain(RValue& result, CInstance*, CInstance*, int, RValue*) { SetStringValue(&result, "localhost"); }

void F_ShopLeaveRating(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    // All four arguments are read as strings and passed on in order; nothing is written to the
    // result.
    Store_LeaveRating(GetArgString(args, 0), GetArgString(args, 1), GetArgString(args, 2), GetArgString(args, 3));
}

// ---- the device --------------------------------------------------------------------------------

void F_GetTimer(RValue& result, CInstance*, CInstance*, int, RValue*) { SetReal(&result, double(Timing_Time())); }
// Fixed by Platform_GetOSType below; the same value backs built-in variable 209.
void F_GetPlatform(RValue& result, CInstance*, CInstance*, int, RValue*) { SetReal(&result, Platform_GetOSType()); }
void F_GetDevice(RValue& result, CInstance*, CInstance*, int, RValue*) { SetReal(&result, Platform_GetDeviceType()); }

void F_OsGetConfig(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    // The shell's configuration name, "Default" when no shell is installed.
    SetStringValue(&result, Library_Platform().ConfigName());
}

void F_OsGetInfo(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    // A negative value means no GL information map was made, so a map is built with the three GL
    // keys set to empty strings; scripts can then rely on those keys existing.
    int32_t map = Platform_GetGLInfo();
    if (map < 0) {
        const char* keys[] = {"gl_vendor_string", "gl_renderer_string", "gl_version_string"};
        const char* strings[] = {"", "", ""};
        map = DsMap_CreateFromPairs(3, keys, nullptr, strings);
    }
    // The keyed hash of the machine id, never the id itself.
    char* id = Platform_GetDeviceId();
    if (id != nullptr) {
        if (std::strcmp(id, kNoDeviceId) != 0) {
            // The identifier is copied into a local buffer of at most 2047 characters before being
            // added under "udid".
            char text[2048];
            std::snprintf(text, sizeof text, "%.*s", 2047, id);
            DsMapAddString(map, "udid", text);
        }
        KILN_FREE(id);
    }
    // "is64bit" is always 1, and the map's handle is the result.
    DsMapAddReal(map, "is64bit", 1.0);
    SetReal(&result, map);
}

void F_OsGetLanguage(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    // setlocale with "" sets the program's locale from the environment as a side effect and
    // returns the locale's name; its first two characters are taken, so "de_DE.UTF-8" gives "de".
    const char* locale = std::setlocale(LC_ALL, "");
    char language[3] = "en";
    // A null, empty or one-character name (such as "C") keeps the default "en".
    if (locale != nullptr && locale[0] != 0 && locale[1] != 0) {
        language[0] = locale[0];
        language[1] = locale[1];
    }
    SetStringValue(&result, language);
}

void F_OsGetRegion(RValue& result, CInstance*, CInstance*, int, RValue*) { SetStringValue(&result, "us"); }
void F_DpiX(RValue& result, CInstance*, CInstance*, int, RValue*) { SetReal(&result, float(Display_GetDpiX())); }
void F_DpiY(RValue& result, CInstance*, CInstance*, int, RValue*) { SetReal(&result, float(Display_GetDpiY())); }

// The GUI size: recomputed at once when called while the GUI events run.
void GuiChanged()
{
    // Outside the GUI drawing pass nothing is recomputed here; only during GUI drawing does
    // GUI_Setup run at once.
    if (g_RoomDrawingGUI)
        GUI_Setup();
}

void F_DisplaySetGuiSize(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    // Reset first: setting a fixed size clears maximise, the scales and the offsets.
    g_GuiSize = GuiSizeState{};
    g_GuiSize.width = GetArgInt32(args, 0);
    g_GuiSize.height = GetArgInt32(args, 1);
    GuiChanged();
    SetReal(&result, 0.0);
}

void F_DisplaySetGuiMaximise(RValue&, CInstance*, CInstance*, int argc, RValue* args)
{
    // Maximise also starts from the defaults, so scales of 1 and unset offsets hold unless
    // arguments override them.
    g_GuiSize = GuiSizeState{};
    g_GuiSize.maximise = true;
    // With two arguments, the pair (-1, -1) keeps the default scales of 1; for example, (2, 2)
    // doubles both while (-1, -1) leaves them at 1.
    if (argc == 2) {
        const double x = ValueToReal(args[0]), y = ValueToReal(args[1]);
        if (!(x == -1.0 && y == -1.0)) {
            g_GuiSize.scaleX = float(x);
            g_GuiSize.scaleY = float(y);
        }
    } else {
        // With any other count, up to four arguments fill scaleX, scaleY, offsetX and offsetY in
        // that order; later fields keep their defaults.
        float* fields[] = {&g_GuiSize.scaleX, &g_GuiSize.scaleY, &g_GuiSize.offsetX, &g_GuiSize.offsetY};
        for (int i = 0; i < argc && i < 4; ++i)
            *fields[i] = float(ValueToReal(args[i]));
    }
    GuiChanged();
}

void F_MouseRawX(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetReal(&result, Device_GetRawMouseX(GetArgInt32(args, 0)));
}

void F_MouseRawY(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetReal(&result, Device_GetRawMouseY(GetArgInt32(args, 0)));
}

// device_mouse_x_to_gui and _y_: devices 0..9; any other leaves the result.
void ToGui(RValue& result, RValue* args, bool wantY)
{
    // Devices outside 0..9 return at once, leaving the result as the caller gave it rather than
    // setting 0.
    const int device = GetArgInt32(args, 0);
    if (device < 0 || device >= kGuiDevices)
        return;
    int x = 0, y = 0;
    // A device with no pointer leaves x and y at 0, so the GUI position of window point (0, 0) is
    // given.
    Library_Platform().RawMouse(device, &x, &y);
    float gx = 0, gy = 0;
    Display_WindowToGui(float(x), float(y), &gx, &gy);
    // Floored, so a GUI coordinate of 12.7 is reported as 12, and -0.5 as -1.
    SetReal(&result, std::floor(wantY ? gy : gx));
}

void F_MouseXToGui(RValue& result, CInstance*, CInstance*, int, RValue* args) { ToGui(result, args, false); }
void F_MouseYToGui(RValue& result, CInstance*, CInstance*, int, RValue* args) { ToGui(result, args, true); }

void F_OsIsPaused(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    // 1 while the shell reports the game as paused, otherwise 0; always 0 without a shell.
    SetReal(&result, Library_Platform().Paused() ? 1.0 : 0.0);
}

void F_One(RValue& result, CInstance*, CInstance*, int, RValue*) { SetReal(&result, 1.0); }

// ---- encodings and digests ---------------------------------------------------------------------

void F_Base64Encode(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const std::string text = ValueToStdString(args[0]);
    // Room for the encoding plus a terminator: 4 characters per started group of 3 bytes, so 5
    // bytes give 4 * ((5 + 2) / 3) + 1 = 9.
    std::vector<char> out(4 * ((text.size() + 2) / 3) + 1);
    Base64_Encode(text.data(), int(text.size()), out.data(), int(out.size()));
    SetStringValue(&result, out.data());
}

void F_Base64Decode(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const char* text = GetArgString(args, 0);
    // The buffer is zero-filled, so the decoded bytes end at a zero even when the decoder writes
    // fewer bytes; "aGk=" (4 characters) gives 4 / 4 * 3 + 4 = 7 bytes.
    std::vector<char> out(std::strlen(text) / 4 * 3 + 4, 0);
    // The length passed to the decoder is the buffer size less one, keeping at least the last byte
    // zero.
    Base64_Decode(text, int(out.size()) - 1, out.data(), true);
    // Up to the first zero byte.
    SetStringValue(&result, out.data());
}

// The text as 16-bit units, little-endian: a code point above 0xFFFF gives
// its low 16 bits and then the bits above them; a zero unit ends it.
std::vector<uint8_t> Units(const char* text)
{
    std::vector<uint8_t> bytes;
    const auto* p = reinterpret_cast<const uint8_t*>(text);
    // Decodes UTF-8 by hand: the lead byte decides how many continuation bytes follow, and
    // decoding stops early at any byte that is not 10xxxxxx.
    while (*p != 0) {
        uint32_t c = *p;
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        // The mask keeps the lead byte's payload bits (0x1F, 0x0F or 0x07 for 1, 2 or 3 extra
        // bytes); for example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, written as E9 00.
        if (extra > 0)
            c &= 0x3F >> extra;
        ++p;
        for (; extra > 0 && (*p & 0xC0) == 0x80; --extra, ++p)
            c = (c << 6) | (*p & 0x3F);
        const uint32_t units[2] = {c & 0xFFFF, c >> 16};
        // Code points of 0x10000 or more emit two units; for example, U+1F600 gives 0xF600 and
        // then 0x0001, as the bytes 00 F6 01 00.
        for (int i = 0; i < (c >= 0x10000 ? 2 : 1); ++i) {
            // A zero unit ends the output at once, including a zero upper unit, so the text is cut
            // at that point.
            if (units[i] == 0)
                return bytes;
            bytes.push_back(uint8_t(units[i]));
            bytes.push_back(uint8_t(units[i] >> 8));
        }
    }
    return bytes;
}

std::string Md5Hex(const void* bytes, size_t n)
{
    // One-shot MD5 of the whole buffer; each snprintf writes two digits and a terminator that the
    // next call overwrites, leaving 32 digits and a final zero in hex.
    MD5Context ctx;
    MD5_Init(&ctx);
    MD5_Update(&ctx, bytes, n);
    MD5_Final(&ctx);
    char hex[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", ctx.digest[i]);
    return hex;
}

std::string Sha1Hex(SHA1Context& ctx)
{
    // An empty string when SHA1_Result reports failure; otherwise the five 32-bit words give 40
    // lowercase hex digits.
    if (!SHA1_Result(&ctx))
        return "";
    char hex[41];
    for (int i = 0; i < 5; ++i)
        std::snprintf(hex + 8 * i, 9, "%08x", ctx.intermediateHash[i]);
    return hex;
}

std::string Sha1Hex(const void* bytes, size_t n)
{
    // The buffer form starts a fresh context and hands it to the context form above for the
    // result.
    SHA1Context ctx;
    SHA1_Reset(&ctx);
    SHA1_Input(&ctx, bytes, n);
    return Sha1Hex(ctx);
}

void F_Md5Unicode(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const std::vector<uint8_t> units = Units(GetArgString(args, 0));
    SetStringValue(&result, Md5Hex(units.data(), units.size()).c_str());
}

void F_Md5Utf8(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const char* text = GetArgString(args, 0);
    SetStringValue(&result, Md5Hex(text, std::strlen(text)).c_str());
}

void F_Sha1Unicode(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const std::vector<uint8_t> units = Units(GetArgString(args, 0));
    SetStringValue(&result, Sha1Hex(units.data(), units.size()).c_str());
}

void F_Sha1Utf8(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const char* text = GetArgString(args, 0);
    SetStringValue(&result, Sha1Hex(text, std::strlen(text)).c_str());
}

// A file of the save area (read in chunks) or else of the bundle; "" when
// neither holds it.
std::string FileDigest(const char* name, bool sha1)
{
    // The save area is checked first, so a save-area file takes priority over a bundled file of
    // the same name.
    if (SaveArea_FileExists(name)) {
        char path[kMappedPathSize];
        // A negative result from MapSavePath means the name cannot be mapped to a path, and the
        // digest is "".
        if (MapSavePath(path, name) < 0)
            return "";
        FILE* file = std::fopen(path, "rb");
        if (file == nullptr)
            return "";
        // Both contexts are set up but only the chosen one is fed, reading 2048 bytes at a time
        // until fread returns 0.
        MD5Context md5;
        SHA1Context sha;
        MD5_Init(&md5);
        SHA1_Reset(&sha);
        char chunk[2048];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
            if (sha1)
                SHA1_Input(&sha, chunk, n);
            else
                MD5_Update(&md5, chunk, n);
        }
        std::fclose(file);
        if (sha1)
            return Sha1Hex(sha);
        // The MD5 is finished and formatted here in the same way as Md5Hex, since the context form
        // is used here rather than the buffer form.
        MD5_Final(&md5);
        char hex[33];
        for (int i = 0; i < 16; ++i)
            std::snprintf(hex + 2 * i, 3, "%02x", md5.digest[i]);
        return hex;
    }
    if (!Bundle_FileExists(name))
        return "";
    int64_t size = 0;
    // Bundle files are read whole into one buffer, which is freed after hashing; a failed read
    // gives "".
    uint8_t* bytes = Bundle_ReadFile(name, &size);
    if (bytes == nullptr)
        return "";
    std::string digest = sha1 ? Sha1Hex(bytes, size_t(size)) : Md5Hex(bytes, size_t(size));
    KILN_FREE(bytes);
    return digest;
}

void F_Md5File(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetStringValue(&result, FileDigest(GetArgString(args, 0), false).c_str());
}

void F_Sha1File(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetStringValue(&result, FileDigest(GetArgString(args, 0), true).c_str());
}

// ---- system switches ---------------------------------------------------------------------------

void F_OsIsNetworkConnected(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    // False is stored first so that a rejected attempt argument still leaves a defined result.
    builtin_values::PutBool(&result, false);
    if (argc > 0) {
        // The optional attempt_connection argument must be 0, 1 or 2; for example, 3 or -1 raises
        // the error.
        const int attempt = GetArgInt32(args, 0);
        if (attempt < 0 || attempt > 2) {
            RaiseRuntimeError("os_is_network_connected called with unsupported attempt_connection parameter (%d)\n",
                              attempt);
            return;
        }
    }
    builtin_values::PutBool(&result, Platform_IsNetworkConnected());
}

void F_OsLockOrientation(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    // The orientation setting is the platform's and does nothing here.
    SetReal(&result, 0.0);
}

void F_AnalyticsEvent(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    Analytics_EventExt(GetArgString(args, 0), nullptr);
}

void F_AnalyticsEventExt(RValue&, CInstance*, CInstance*, int argc, RValue* args)
{
    // Checks the arguments after the name as (string, number) pairs; an odd last argument has no
    // partner and is not checked.
    bool malformed = false;
    for (int i = 1; i + 1 < argc; i += 2)
        if (ValueKind(args[i]) != VALUE_STRING || ValueKind(args[i + 1]) != VALUE_REAL)
            malformed = true;
    if (malformed) {
        RaiseRuntimeError("malformed analytics parameter must be string, number pair");
        return;
    }
    // Only the event name goes on, with a null second argument; with no arguments the name is "".
    Analytics_EventExt(argc > 0 ? GetArgString(args, 0) : "", nullptr);
}

void F_KslReleaseMode(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    // The checked grid accessors and vertex writers unless released.
    const bool release = ValueToReal(args[0]) >= 0.5;
    RegisterGridAccessors(!release);
    Library_Platform().SetReleaseMode(release);
}

void F_AppSurfaceDrawEnable(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    // Drawing and enabling use a strict > 0.5 test, unlike ksl_release_mode's >= 0.5.
    g_AppSurface.drawEnabled = ValueToReal(args[0]) > 0.5;
}

void F_AppSurfaceEnable(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    GR_AppSurface_SetEnabled(ValueToReal(args[0]) > 0.5);
}

void F_AppSurfaceIsEnabled(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    // Reports whether the application surface is actually in use, not the last value asked for.
    SetReal(&result, g_AppSurface.inUse ? 1.0 : 0.0);
}

void F_AppGetPosition(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    int l = 0, t = 0, r = 0, b = 0;
    // The rectangle comes back as a four-element array [left, top, right, bottom], all zero if the
    // window code sets none of them.
    GR_Window_GetAppSurfaceRect(&l, &t, &r, &b);
    CreateArrayFromReals(&result, 4, double(l), double(t), double(r), double(b));
}

void F_EmptyString(RValue& result, CInstance*, CInstance*, int, RValue*) { SetStringValue(&result, ""); }

// The input replays: the shell does the work; nothing is returned.
void F_RecordInputPlayback(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    Library_Platform().RecordInputPlayback(GetArgInt32(args, 0));
}
void F_SaveInputPlayback(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    Library_Platform().SaveInputPlayback(GetArgString(args, 0));
}
void F_InputPlayback(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    Library_Platform().InputPlayback(GetArgString(args, 0));
}

// ---- window handle, clipboard, per-device mouse ----------------------------------------------

void F_WindowHandle(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    // The handle is printed to the console each time, then returned as a pointer value; it is 0
    // without a shell.
    const unsigned long handle = Library_Platform().WindowHandle();
    g_pConsole->Output("Window is %lu\n", handle);
    builtin_values::PutPointer(&result, int64_t(handle));
}

// (device, button): the interaction family's tests on devices 0..9.
void MouseButton(RValue& result, RValue* args, bool (*test)(int, int))
{
    // Only devices 0..9 are tested, and the test takes button first and device second; any other
    // device answers 0 without calling it.
    const int device = GetArgInt32(args, 0), button = GetArgInt32(args, 1);
    SetReal(&result, device >= 0 && device < kGuiDevices && test(button, device) ? 1.0 : 0.0);
}

void F_DeviceButton(RValue& r, CInstance*, CInstance*, int, RValue* a) { MouseButton(r, a, Mouse_CheckButton); }
void F_DeviceButtonPressed(RValue& r, CInstance*, CInstance*, int, RValue* a)
{
    MouseButton(r, a, Mouse_CheckButtonPressed);
}
void F_DeviceButtonReleased(RValue& r, CInstance*, CInstance*, int, RValue* a)
{
    MouseButton(r, a, Mouse_CheckButtonReleased);
}

void F_DeviceMouseX(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const int device = GetArgInt32(args, 0);
    // Devices outside 0..9 answer 0.
    SetReal(&result, device >= 0 && device < kGuiDevices ? GR_Window_ViewsMouseX(device) : 0);
}

void F_DeviceMouseY(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const int device = GetArgInt32(args, 0);
    SetReal(&result, device >= 0 && device < kGuiDevices ? GR_Window_ViewsMouseY(device) : 0);
}

// ---- the registration --------------------------------------------------------------------------

const BuiltinEntry kVirtualKeyNames[] = {
    {"virtual_key_add", F_VirtualKeyAdd, 5},        {"Vexel_AddVirtualKey", F_VirtualKeyAdd, 5},
    {"virtual_key_delete", F_VirtualKeyDelete, 1},  {"Vexel_DeleteVirtualKey", F_VirtualKeyDelete, 1},
    {"virtual_key_show", F_VirtualKeyShow, 1},      {"Vexel_ShowVirtualKey", F_VirtualKeyShow, 1},
    {"virtual_key_hide", F_VirtualKeyHide, 1},      {"Vexel_HideVirtualKey", F_VirtualKeyHide, 1},
};

// The tables are entered in order by RegisterVexelFunctions, with the other platforms' name runs
// placed between them.
const BuiltinEntry kCloudToDomain[] = {
    {"cloud_file_save", F_CloudFileSave, 2},   {"cloud_string_save", F_CloudStringSave, 2},
    {"cloud_synchronise", F_CloudSynchronise, 0},
    {"url_open", F_UrlOpen, 1},                {"Vexel_OpenURL", F_UrlOpen, 1},
    {"url_open_ext", F_UrlOpenExt, 2},         {"Vexel_OpenURL_ext", F_UrlOpenExt, 2},
    {"url_open_full", F_UrlOpenFull, 3},       {"Vexel_OpenURL_full", F_UrlOpenFull, 3},
    {"url_get_domain", F_UrlGetDomain, 1},
};

// Several names here are bound to F_Zero and answer 0 whatever their arguments.
const BuiltinEntry kRatingToGui[] = {
    {"shop_leave_rating", F_ShopLeaveRating, 4},
    {"get_timer", F_GetTimer, 0},                 {"Vexel_GetTimer", F_GetTimer, 0},
    {"Vexel_GetPlatform", F_GetPlatform, 0},      {"Vexel_GetDevice", F_GetDevice, 0},
    {"Vexel_GetCPUDetails", F_Zero, 0},
    {"os_get_config", F_OsGetConfig, 0},          {"Vexel_GetConfig", F_OsGetConfig, 0},
    {"os_get_info", F_OsGetInfo, 0},              {"os_get_language", F_OsGetLanguage, 0},
    {"os_get_region", F_OsGetRegion, 0},          {"os_request_permission", F_Zero, 1},
    {"os_check_permission", F_Zero, 1},           {"code_is_compiled", F_Zero, 0},
    {"display_get_dpi_x", F_DpiX, 0},             {"display_get_dpi_y", F_DpiY, 0},
    {"display_set_gui_size", F_DisplaySetGuiSize, 2},
    {"display_set_gui_maximise", F_DisplaySetGuiMaximise, 2},
    {"display_set_gui_maximize", F_DisplaySetGuiMaximise, 2},
};

// The Vexel_ mouse names share their functions with the device_mouse_ names below.
const BuiltinEntry kVexelMouseNames[] = {
    {"Vexel_MouseCheckButton", F_DeviceButton, 2},
    {"Vexel_MouseCheckButtonPressed", F_DeviceButtonPressed, 2},
    {"Vexel_MouseCheckButtonReleased", F_DeviceButtonReleased, 2},
    {"Vexel_MouseX", F_DeviceMouseX, 1},
    {"Vexel_MouseY", F_DeviceMouseY, 1},
};

const BuiltinEntry kRawToKeypad[] = {
    {"Vexel_MouseXRaw", F_MouseRawX, 1},      {"Vexel_MouseYRaw", F_MouseRawY, 1},
    {"Vexel_GetTiltX", F_Zero, 0},            {"Vexel_GetTiltY", F_Zero, 0},
    {"Vexel_GetTiltZ", F_Zero, 0},            {"Vexel_IsKeypadOpen", F_Zero, 0},
};

const BuiltinEntry kDeviceMouseNames[] = {
    {"device_mouse_check_button", F_DeviceButton, 2},
    {"device_mouse_check_button_pressed", F_DeviceButtonPressed, 2},
    {"device_mouse_check_button_released", F_DeviceButtonReleased, 2},
    {"device_mouse_x", F_DeviceMouseX, 1},
    {"device_mouse_y", F_DeviceMouseY, 1},
};

const BuiltinEntry kRawToAnalytics[] = {
    {"device_mouse_raw_x", F_MouseRawX, 1},        {"device_mouse_raw_y", F_MouseRawY, 1},
    {"device_mouse_x_to_gui", F_MouseXToGui, 1},   {"device_mouse_y_to_gui", F_MouseYToGui, 1},
    {"device_get_tilt_x", F_Zero, 0},              {"device_get_tilt_y", F_Zero, 0},
    {"device_get_tilt_z", F_Zero, 0},              {"device_is_keypad_open", F_Zero, 0},
    {"os_is_paused", F_OsIsPaused, 0},             {"window_has_focus", F_One, 0},
    {"base64_encode", F_Base64Encode, 1},          {"base64_decode", F_Base64Decode, 1},
    {"md5_string_unicode", F_Md5Unicode, 1},       {"md5_string_utf8", F_Md5Utf8, 1},
    {"md5_file", F_Md5File, 1},                    {"sha1_string_unicode", F_Sha1Unicode, 1},
    {"sha1_string_utf8", F_Sha1Utf8, 1},           {"sha1_file", F_Sha1File, 1},
    // Registered with none; one optional argument is read.
    {"os_is_network_connected", F_OsIsNetworkConnected, 0},
    {"os_powersave_enable", F_Nothing, 1},         {"os_lock_orientation", F_OsLockOrientation, 1},
    {"os_set_orientation_lock", F_Zero, 2},        {"analytics_event", F_AnalyticsEvent, 1},
    {"analytics_event_ext", F_AnalyticsEventExt, -1},
};

const BuiltinEntry kReleaseToSurface[] = {
    {"ksl_release_mode", F_KslReleaseMode, 1},
    {"application_surface_draw_enable", F_AppSurfaceDrawEnable, 1},
    {"application_surface_enable", F_AppSurfaceEnable, 1},
    {"application_surface_is_enabled", F_AppSurfaceIsEnabled, 0},
    {"application_get_position", F_AppGetPosition, 0},
};

// ---- the built-in variables 209..214 -----------------------------------------------------------

class PlatformRows final : public IBuiltinVariableState {
public:
    // Every id is answered and reported as handled: 209..214 have their own values, and any other
    // id reads 0.
    bool Get(int32_t id, VXObjectBase*, int32_t, RValue* out) override
    {
        using namespace builtin_values;
        switch (id) {
        case 209: PutReal(out, Platform_GetOSType()); return true;
        case 210: PutReal(out, Platform_GetDeviceType()); return true;
        case 211: PutReal(out, Platform_GetOSVersion()); return true;
        case 212: PutReal(out, -1.0); return true;
        case 213: PutReal(out, Platform_GetWindowWidth()); return true;
        case 214: PutReal(out, Platform_GetWindowHeight()); return true;
        default: PutReal(out, 0.0); return true;
        }
    }
    // Writes to these variables are accepted and ignored.
    bool Set(int32_t, VXObjectBase*, int32_t, const RValue*) override { return true; }
};
// The one instance installed by Platform_InstallVariables; it keeps no state.
PlatformRows g_platformRows;

} // namespace

BuiltinFunction PlatformStub_Function(PlatformStub stub)
{
    // StubZero maps to F_Zero, StubMinusOne to F_MinusOne, and any other value to F_Deprecated.
    return stub == StubZero ? F_Zero : stub == StubMinusOne ? F_MinusOne : F_Deprecated;
}

void RegisterPlatformNameRun(PlatformNameRun run)
{
    // Each run's names are registered in table order, each with its own argc and the function its
    // stub kind selects.
    const PlatformNameRunTable& table = g_PlatformNameRuns[run];
    for (int32_t i = 0; i < table.count; ++i)
        RegisterBuiltin(table.names[i].name, PlatformStub_Function(table.names[i].stub), table.names[i].argc);
}

void RegisterIapStubs()
{
    RegisterPlatformNameRun(RunIap);
}

void RegisterVexelFunctions()
{
    // The order of these calls sets the order in which names are entered: the purchase stubs
    // first, then the tables and runs interleaved as the run numbers describe, ending with the
    // video built-ins and RunMinus3.
    RegisterIapStubs();
    RegisterEntries(kVirtualKeyNames);
    RegisterPlatformNameRun(RunZero1);
    RegisterEntries(kCloudToDomain);
    RegisterPlatformNameRun(RunZero2);
    RegisterEntries(kRatingToGui);
    RegisterPlatformNameRun(RunZero3);
    RegisterEntries(kVexelMouseNames);
    RegisterEntries(kRawToKeypad);
    RegisterEntries(kDeviceMouseNames);
    RegisterEntries(kRawToAnalytics);
    RegisterPlatformNameRun(RunZero4);
    RegisterEntries(kReleaseToSurface);
    RegisterPlatformNameRun(RunZero5);
    RegisterBuiltin("extension_stubfunc_string", F_EmptyString, 0);
    RegisterPlatformNameRun(RunMinus1);
    RegisterPlatformNameRun(RunZero6);
    RegisterBuiltin("dpl_record_input_playback", F_RecordInputPlayback, 1);
    RegisterBuiltin("dpl_save_input_playback", F_SaveInputPlayback, 1);
    RegisterBuiltin("dpl_input_playback", F_InputPlayback, 1);
    RegisterPlatformNameRun(RunMinus2);
    RegisterVideoBuiltins();
    RegisterPlatformNameRun(RunMinus3);
}

void RegisterWindowHandleBuiltins()
{
    RegisterBuiltin("window_handle", F_WindowHandle, 0);
    RegisterBuiltin("window_device", F_Nothing, 0);
}

void RegisterClipboardBuiltins()
{
    // No clipboard on this platform: each name leaves its result undefined.
    RegisterBuiltin("clipboard_has_text", F_Nothing, 0);
    // Both clipboard reads and the write are bound to F_Nothing, so clipboard_set_text discards
    // its argument.
    RegisterBuiltin("clipboard_get_text", F_Nothing, 0);
    RegisterBuiltin("clipboard_set_text", F_Nothing, 1);
}

void Platform_InstallVariables()
{
    // Makes g_platformRows answer the built-in variables owned by the platform row group
    // (209..214).
    BuiltinVariables_SetState(BuiltinRowOwner::Platform, &g_platformRows);
}

// A fixed value, the same one the os_type variable and the platform built-in report.
int Platform_GetOSType() { return 6; }

int Device_GetRawMouseX(int device)
{
    int x = 0, y = 0;
    // Devices 0..10 are passed to the shell; any other device, or one the shell reports as having
    // no pointer, answers 0.
    if (device < 0 || device >= kRawDevices || !Library_Platform().RawMouse(device, &x, &y))
        return 0;
    return x;
}

int Device_GetRawMouseY(int device)
{
    int x = 0, y = 0;
    if (device < 0 || device >= kRawDevices || !Library_Platform().RawMouse(device, &x, &y))
        return 0;
    return y;
}

void Display_WindowToGui(float x, float y, float* guiX, float* guiY)
{
    // The matrix is applied as row vectors using the first two columns and the translation row;
    // for example, m[0] = m[5] = 2 with m[12] = 10 and m[13] = 0 maps (3, 4) to (16, 8).
    const float* m = Library_Platform().GuiMatrix();
    // Without a matrix, GUI space equals window pixels.
    if (m == nullptr) {
        *guiX = x;
        *guiY = y;
        return;
    }
    *guiX = m[0] * x + m[4] * y + m[12];
    *guiY = m[1] * x + m[5] * y + m[13];
}
