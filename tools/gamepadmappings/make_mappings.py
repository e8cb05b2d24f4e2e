#!/usr/bin/env python3
"""Writes the runner's built-in controller mapping text from the Linux lines
of Debian's SDL2 (libsdl2-2.0-0, installed by hand; the build never runs this).

    python3 tools/gamepadmappings/make_mappings.py src/shell/Gamepad_BuiltinMappings.txt

Each line ends in its platform field, so lines that carry none get
"platform:Linux," appended.
"""
import ctypes
import ctypes.util
import sys

SDL_INIT_GAMECONTROLLER = 0x00002000


def main():
    path = ctypes.util.find_library("SDL2-2.0") or "libSDL2-2.0.so.0"
    sdl = ctypes.CDLL(path)
    sdl.SDL_GameControllerMappingForIndex.restype = ctypes.c_void_p
    sdl.SDL_GameControllerMappingForIndex.argtypes = [ctypes.c_int]
    sdl.SDL_GameControllerNumMappings.restype = ctypes.c_int
    sdl.SDL_free.argtypes = [ctypes.c_void_p]
    sdl.SDL_GetRevision.restype = ctypes.c_char_p
    if sdl.SDL_Init(SDL_INIT_GAMECONTROLLER) != 0:
        sys.exit("SDL_Init failed")
    lines = []
    for i in range(sdl.SDL_GameControllerNumMappings()):
        pointer = sdl.SDL_GameControllerMappingForIndex(i)
        if not pointer:
            continue
        line = ctypes.string_at(pointer).decode("utf-8", "replace")
        sdl.SDL_free(pointer)
        if "platform:" not in line:
            line = line.rstrip(",") + ",platform:Linux,"
        elif "platform:Linux" not in line:
            continue
        lines.append(line)
    sdl.SDL_Quit()
    with open(sys.argv[1], "w", encoding="utf-8", newline="\n") as out:
        out.write("# Linux\n")
        for line in lines:
            out.write(line + "\n")
    print(f"{len(lines)} lines from {sdl.SDL_GetRevision().decode()}")


if __name__ == "__main__":
    main()
