// Whole numbers from floating-point values that may be anything a script
// set: converting a value outside the target's range (or NaN) directly is
// undefined behaviour, so every such conversion goes through here.
#pragma once

#include <cmath>
#include <cstdint>

// Truncation toward zero held to the 32-bit range: values beyond it give
// INT32_MIN or INT32_MAX and NaN gives 0.
inline int32_t SaturateToInt32(double d)
{
    if (std::isnan(d))
        return 0;
    if (d <= -2147483648.0)
        return INT32_MIN;
    if (d >= 2147483647.0)
        return INT32_MAX;
    return static_cast<int32_t>(d);
}
