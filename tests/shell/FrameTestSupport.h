// What the end-to-end drawing tests share: a built-in call with number
// arguments in the builder's assembly, and a saved frame read back with
// libpng.
#pragma once

#include <png.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace frame_test {

// One built-in call with number arguments, its result dropped: the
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
    // The pixel as 0xBBGGRR.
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

} // namespace frame_test
