// Linux system services: the answers a game may ask of its device (language,
// region, system version, device identifier, display size and density,
// pointer position), the services other platforms offer that do nothing here,
// the "Linux" section of "options.ini", and the screen target recreated after
// a window-size change.
//
// The X11 window, the graphics back end, the ds_maps and the extension loader
// sit above the foundation; this unit reaches them only through the hooks of
// g_PlatformHooks, which those subsystems fill at start-up (an empty hook
// makes the operation answer as if there were no display / no map). The
// window and display state lives in g_WindowState, which the window code
// writes and this unit reads.
//
// The process locale is never changed here: the language is read from a
// private locale object, so number parsing stays in the "C" locale.
#pragma once

#include <cstdint>

struct IniFile;

struct WindowStateT {
    void* display = nullptr;          // X Display*, null until opened
    uint64_t window = 0;              // X Window, 0 until created
    char* displayName = nullptr;      // X display to open ("DisplayName"), owned
    bool fullscreen = false;
    bool hasFocus = false;            // set by the focus events
    int displayWidth = 0;             // from XRandR (Display_QuerySize)
    int displayHeight = 0;
    double dpiX = 0.0;                // computed when the display is opened
    double dpiY = 0.0;
    double scriptWindowWidth = 0.0;   // the window size scripts see
    double scriptWindowHeight = 0.0;
    int windowWidth = 0;              // g_WindowWidth, g_WindowHeight
    int windowHeight = 0;
    int clientWidth = 0;              // g_ClientWidth, g_ClientHeight
    int clientHeight = 0;
    int newWindowWidth = -1;          // requested size, -1 when none pending
    int newWindowHeight = -1;
    void* screenSurface = nullptr;    // the screen surface texture
};
extern WindowStateT g_WindowState;

struct PlatformHooksT {
    // Window code (X11, XRandR, GLX).
    bool (*queryScreenSize)(void* display, int* width, int* height) = nullptr;  // first CRTC of the root
    bool (*queryPointer)(void* display, uint64_t window, int* x, int* y) = nullptr;  // root coordinates
    void (*warpPointer)(void* display, int x, int y) = nullptr;  // on the default screen's root
    void (*createBlankCursor)() = nullptr;
    void (*freeBlankCursor)() = nullptr;
    void (*applyDisplayMode)() = nullptr;
    void (*enableVSync)(int interval) = nullptr;
    // Graphics back end.
    void* (*createScreenSurface)(int width, int height) = nullptr;  // null on failure
    void (*releaseScreenSurface)(void* surface) = nullptr;
    const char* (*glString)(int which) = nullptr;  // 0 vendor, 1 renderer, 2 version
    // Data structures: an empty ds_map and string entries, under "DsMutex".
    int32_t (*dsMapCreate)() = nullptr;
    void (*dsMapAddString)(int32_t map, const char* key, const char* value) = nullptr;
    void (*dsMutexLock)() = nullptr;
    void (*dsMutexUnlock)() = nullptr;
    // Extensions.
    void (*initFromFileList)(const char* files, const char* entry, const char* argument) = nullptr;
    bool (*callFunction)(void* self, void* other, int id, int argc, void* args, void* result) = nullptr;
};
extern PlatformHooksT g_PlatformHooks;

// Queries.
const char* Platform_GetLanguage();   // 2 characters of the locale name, "en" by default
const char* Platform_GetRegion();     // "us"
double Platform_GetOSVersion();       // from "/usr/bin/lsb_release -r"; -1 when it cannot run
char* Platform_GetDeviceId();         // new text (KILN_FREE it)
int32_t Platform_GetGLInfo();         // ds_map index, -1 without the hooks
void Display_QuerySize();
int Display_GetWidth();
int Display_GetHeight();
double Display_GetDpiX();
double Display_GetDpiY();
double Platform_GetWindowWidth();
double Platform_GetWindowHeight();
void Platform_GetPointer(int* x, int* y);
int Display_GetMouseX();
int Display_GetMouseY();
void Display_SetMouse(int x, int y);
bool FileExistsAnywhere(const char* name);
char* SaveArea_TempDirectory();       // copy of the temporary directory: null here

// Actions.
void Platform_OpenURL(const char* url);
bool Platform_URLAllowed(const char* url);
void ApplyLinuxOptions(IniFile* options);
void GraphicsResetM();
void Screen_Create(int width, int height);
void Screen_Release();
void Platform_SetSwapInterval(int interval);
bool Extension_CallPlatform(void* self, void* other, int id, int argc, void* args, void* result);

// Answers that are constant on Linux.
int Display_GetOrientation();
int Platform_GetDeviceType();
int Platform_GetCPUDetails();
bool Platform_IsNetworkConnected();
char* Platform_GetOpenFileName(const char* filter);
char* Platform_GetSaveFileName(const char* filter);
char* Platform_ChooseGameFile();
void Cloud_Save(const char* data, const char* description, void* completion);
void Cloud_Synchronise(void* completion);
void Analytics_EventExt(const char* name, const void* pairs);
void Store_LeaveRating(const char* a, const char* b, const char* c, const char* d);
void Directory_Destroy(const char* name);

// Where the services look; tests point them at their own files and programs.
constexpr char kUrlOpener[] = "/usr/bin/xdg-open";
constexpr char kMachineIdFile[] = "/etc/machine-id";
constexpr char kDbusMachineIdFile[] = "/var/lib/dbus/machine-id";
// By its full path, so the environment's PATH cannot put another program in
// its place (a script reaches it through os_version).
constexpr char kOSVersionCommand[] = "/usr/bin/lsb_release -r";
void Platform_SetUrlOpener(const char* program);                  // null restores the default
void Platform_SetMachineIdFiles(const char* first, const char* second);  // null restores
void Platform_SetOSVersionCommand(const char* command);           // null restores
