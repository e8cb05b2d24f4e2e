// Helpers of the process tests that check a frame a game saved: built-in
// calls written in the builder's assembly, and the saved PNG read back.
#pragma once

#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <utility>

#include "shell/ProcessTestSupport.h"

namespace frame_test {

// One built-in call with number arguments, in the builder's assembly: the
// arguments are pushed last first.
inline std::string CallWith(const std::string& name, const std::vector<double>& args)
{
    std::string out;
    for (auto it = args.rbegin(); it != args.rend(); ++it) {
        std::ostringstream number;
        number.precision(17);
        number << *it;
        out += " push.d " + number.str() + "\n conv.d.v\n";
    }
    return out + " call.i " + name + " " + std::to_string(args.size()) + "\n popz.v\n";
}

struct Png {
    bool ok = false;
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;
    // The pixel as R | G << 8 | B << 16 (the drawing colours' order).
    uint32_t At(int x, int y) const
    {
        const uint8_t* p = &rgba[(size_t(y) * size_t(width) + size_t(x)) * 4];
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
    }
};

inline Png ReadPng(const std::string& path)
{
    Png out;
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return out;
    image.format = PNG_FORMAT_RGBA;
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr))
        return out;
    out.ok = true;
    out.width = int(image.width);
    out.height = int(image.height);
    return out;
}

// Plays a game file as "assets/game.unx" beside a copy of kiln-runner in a
// new directory under the test's temporary one (its HOME too, so saves land
// in <dir>/.config/<name>/); false when the directory cannot be made.
struct GameRun {
    std::string dir;
    std::string log;
    bool exitedZero = false;
};

// bundleFiles: {name in the bundle, file copied there} beside the game.
inline bool PlayGame(const std::vector<uint8_t>& file, const std::string& prefix, GameRun* run,
                     const std::vector<std::pair<std::string, std::string>>& bundleFiles = {})
{
    namespace fs = std::filesystem;
    run->dir = ::testing::TempDir() + prefix + "_XXXXXX";
    if (mkdtemp(run->dir.data()) == nullptr)
        return false;
    fs::create_directories(run->dir + "/bin/assets");
    for (const auto& [name, from] : bundleFiles)
        fs::copy_file(from, run->dir + "/bin/assets/" + name);
    fs::copy_file(KILN_RUNNER_PATH, run->dir + "/bin/kiln-runner");
    std::ofstream(run->dir + "/bin/assets/game.unx", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    const std::string out = run->dir + "/out.txt";
    const std::string command = "cd '" + run->dir + "/bin' && HOME='" + run->dir + "' " +
                                process_test::RunnerEnvironment() + "timeout 120 ./kiln-runner -noerrors >'" + out +
                                "' 2>&1 </dev/null";
    const int status = system(command.c_str());
    std::stringstream log;
    log << std::ifstream(out).rdbuf();
    run->log = log.str();
    run->exitedZero = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return true;
}

} // namespace frame_test
