// The mask tests of sprites: the scaled box and the sampling rule shared by
// every precise test (point, rectangle, ellipse, line, sprite against
// sprite). The arithmetic is double precision throughout, so the plain and
// the general path of the sprite-against-sprite test give the same answers.
//
// A walk over world pixels is limited to the overlap of the frames' extents;
// an overlap larger than kWalkLimit samples (only absurd scales make one) is
// sampled on an even grid of about that many points, so every test ends.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "vm/VM_Exec.h"
#include "world/Instance_Geometry.h"
#include "world/Motion_Seams.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kWalkLimit = double(1 << 22);

// floor and ceil as the sampling rule takes them (exact for |v| < 32768).
inline double Floor(double v)
{
    return std::trunc(v + 32768.0) - 32768.0;
}
inline double Ceil(double v)
{
    return 32768.0 - std::trunc(32768.0 - v);
}

// A sprite placed in the world: its mask, its local test box and the map
// from world points to image points.
struct Placed {
    const WorldSprite* sprite;
    const uint8_t* bits;
    double left, top, right, bottom;  // local test box, half open
    double ox, oy, x, y, sx, sy, s, c;
    bool rotated;

    void Local(double wx, double wy, double* lx, double* ly) const
    {
        const double dx = wx - x, dy = wy - y;
        if (rotated) {
            *lx = ox + (s * dy + c * dx) / sx;
            *ly = oy + (c * dy - s * dx) / sy;
        } else {
            *lx = ox + dx / sx;
            *ly = oy + dy / sy;
        }
    }
    bool Hit(double lx, double ly) const
    {
        if (!(lx >= left && lx < right && ly >= top && ly < bottom))  // NaN too
            return false;
        const int32_t px = int32_t(lx), py = int32_t(ly);
        if (px < 0 || py < 0 || px >= sprite->width || py >= sprite->height)
            return bits == nullptr;
        return sprite->TestBit(px, py, bits);
    }
};

Placed Place(const WorldSprite* sprite, const WorldSprite::Placement& p)
{
    Placed q;
    q.sprite = sprite;
    q.bits = sprite->MaskBits(p.frame);
    q.left = sprite->bboxLeft;
    q.right = double(sprite->bboxRight) + 1;
    q.top = sprite->bboxTop;
    q.bottom = double(sprite->bboxBottom) + 1;
    if (sprite->precise) {
        q.left = std::max(q.left, 0.0);
        q.top = std::max(q.top, 0.0);
        q.right = std::min(q.right, double(sprite->width));
        q.bottom = std::min(q.bottom, double(sprite->height));
    }
    q.ox = sprite->originX;
    q.oy = sprite->originY;
    q.x = p.x;
    q.y = p.y;
    q.sx = p.xscale;
    q.sy = p.yscale;
    q.rotated = std::fabs(double(p.angle)) > g_MathEpsilon;
    q.s = 0;
    q.c = 1;
    if (q.rotated) {
        const double a = -double(p.angle) * kPi / 180.0;
        q.s = std::sin(a);
        q.c = std::cos(a);
    }
    return q;
}

// The world rectangle outside of which the placed image has no pixel (its
// image and test box corners mapped), widened by a pixel.
void Extent(const Placed& q, double* e)
{
    const double u[2] = {std::min(0.0, q.left), std::max(double(q.sprite->width), q.right)};
    const double v[2] = {std::min(0.0, q.top), std::max(double(q.sprite->height), q.bottom)};
    e[0] = e[1] = INFINITY;
    e[2] = e[3] = -INFINITY;
    for (double cu : u)
        for (double cv : v) {
            const double lu = (cu - q.ox) * q.sx, lv = (cv - q.oy) * q.sy;
            // The inverse of Local: world = position + R(angle) (local scaled).
            const double wx = q.rotated ? q.x + q.c * lu - q.s * lv : q.x + lu;
            const double wy = q.rotated ? q.y + q.s * lu + q.c * lv : q.y + lv;
            e[0] = std::fmin(e[0], wx - 1);
            e[1] = std::fmin(e[1], wy - 1);
            e[2] = std::fmax(e[2], wx + 1);
            e[3] = std::fmax(e[3], wy + 1);
        }
}

// Calls visit(i, j) for whole-number columns i in [i0, i1] and rows j in
// [j0, j1] until it answers true: every one, or an even grid of about
// kWalkLimit of them when there are more.
template <typename F>
bool Walk(double i0, double i1, double j0, double j1, F visit)
{
    if (!(i0 <= i1 && j0 <= j1))  // NaN too
        return false;
    const double columns = i1 - i0 + 1, rows = j1 - j0 + 1;
    if (columns * rows <= kWalkLimit) {
        // Counted in integers: far from 0 a double stops advancing by 1.
        const int64_t nx = int64_t(columns), ny = int64_t(rows);
        for (int64_t b = 0; b < ny; ++b)
            for (int64_t a = 0; a < nx; ++a)
                if (visit(i0 + double(a), j0 + double(b)))
                    return true;
        return false;
    }
    double across = columns, down = rows;
    {
        const double shrink = std::sqrt(columns * rows / kWalkLimit);
        across = std::clamp(std::floor(columns / shrink), 1.0, std::min(columns, kWalkLimit));
        down = std::clamp(std::floor(kWalkLimit / across), 1.0, rows);
    }
    const int64_t nx = int64_t(across), ny = int64_t(down);
    for (int64_t b = 0; b < ny; ++b) {
        const double j = down == rows ? j0 + double(b) : j0 + std::floor(double(b) * rows / down);
        for (int64_t a = 0; a < nx; ++a) {
            const double i = across == columns ? i0 + double(a) : i0 + std::floor(double(a) * columns / across);
            if (visit(i, j))
                return true;
        }
    }
    return false;
}

bool ScalesUsable(double a, double b)
{
    return a != 0 && b != 0;
}

// The pixel of world point (i, j) for the rectangle, ellipse and line tests
// in their general form.
bool GeneralPixel(const WorldSprite* sprite, const uint8_t* bits, double i, double j, double x, double y, double sx,
                  double sy, double s, double c)
{
    const double dx = i - x + 0.5, dy = j - y + 0.5;
    const double px = std::floor(sprite->originX + (s * dy + c * dx) / sx);
    const double py = std::floor(sprite->originY + (c * dy - s * dx) / sy);
    if (!(px >= 0 && py >= 0 && px < sprite->width && py < sprite->height))
        return false;
    return sprite->TestBit(int32_t(px), int32_t(py), bits);
}

} // namespace

// ---- the scaled box ---------------------------------------------------------------------------

namespace {

// One coordinate through the nine-slice stretch: size the image side, low
// and high the insets, stretched the scaled side.
double Stretch(double v, double size, double low, double high, double stretched)
{
    const double start = low > stretched ? stretched : low;
    const double centre = (low > stretched || low + high > stretched) ? 0 : stretched - (low + high);
    double out;
    if (v <= low)
        out = v;
    else if (v >= size - high)
        out = v - (size - high) + centre + start;
    else
        out = size - low - high != 0 ? start + centre * (v - low) / (size - low - high) : start;
    return std::min(out, stretched);
}

} // namespace

void WorldSprite::GetScaledBBox(float xscale, float yscale, float* box) const
{
    const double a = std::fabs(double(xscale)), b = std::fabs(double(yscale));
    const double m = Geometry_Rounding() ? 1 : 0;
    const double L = bboxLeft, T = bboxTop, R = double(bboxRight) + 1, B = double(bboxBottom) + 1;
    double l, t, r, btm;
    if (!nineSlice) {
        l = (L - originX) * a;
        t = (T - originY) * b;
        r = (R - originX) * a;
        btm = (B - originY) * b;
    } else if (L == 0 && T == 0 && std::trunc(R) == std::trunc(width - 1 + m) &&
               std::trunc(B) == std::trunc(height - 1 + m)) {
        l = -originX * a;
        t = -originY * b;
        r = R * a - originX * a;
        btm = B * b - originY * b;
    } else {
        const double W = width * a, H = height * b;
        l = Stretch(L, width, nineInsets[0], nineInsets[2], W) - originX * a;
        r = Stretch(R, width, nineInsets[0], nineInsets[2], W) - originX * a;
        t = Stretch(T, height, nineInsets[1], nineInsets[3], H) - originY * b;
        btm = Stretch(B, height, nineInsets[1], nineInsets[3], H) - originY * b;
    }
    if (xscale < 0) {
        l = -l;
        r = -r;
    }
    if (yscale < 0) {
        t = -t;
        btm = -btm;
    }
    if (l > r)
        std::swap(l, r);
    if (t > btm)
        std::swap(t, btm);
    box[0] = float(l);
    box[1] = float(t);
    box[2] = float(r - m);
    box[3] = float(btm - m);
}

// ---- point, rectangle, ellipse, line ----------------------------------------------------------

bool WorldSprite::PointCollision(int32_t frame, float x, float y, float px, float py, float xscale, float yscale,
                                 float angle) const
{
    if (frameCount <= 0)
        return false;
    const double dx = double(px) - (double(x) - 0.5), dy = double(py) - (double(y) - 0.5);
    double u, v;
    if (std::fabs(double(angle)) < 0.0001) {
        u = dx / xscale;
        v = dy / yscale;
    } else {
        const double a = -double(angle) * kPi / 180.0, s = std::sin(a), c = std::cos(a);
        u = (s * dy + c * dx) / xscale;
        v = (c * dy - s * dx) / yscale;
    }
    const double fx = std::floor(originX + u), fy = std::floor(originY + v);
    if (!(fx >= 0 && fy >= 0 && fx < width && fy < height))
        return false;
    return TestBit(int32_t(fx), int32_t(fy), MaskBits(frame));
}

namespace {

struct ShapeWalk {
    const WorldSprite* sprite;
    const uint8_t* bits;
    double x, y, sx, sy, s, c;
    bool unit;
};

} // namespace

bool WorldSprite::RectangleCollision(int32_t frame, const float* instanceBox, float x, float y, const float* rect,
                                     float xscale, float yscale, float angle) const
{
    const uint8_t* bits = MaskBits(frame);
    if (bits == nullptr)
        return true;
    if (frameCount <= 0 || !ScalesUsable(xscale, yscale))
        return false;
    const double l = std::max(instanceBox[0], rect[0]), t = std::max(instanceBox[1], rect[1]);
    const double r = std::min(instanceBox[2], rect[2]), b = std::min(instanceBox[3], rect[3]);
    const bool unit = xscale == 1 && yscale == 1 && std::fabs(double(angle)) < 0.0001;
    const double a = -double(angle) * kPi / 180.0, s = std::sin(a), c = std::cos(a);
    return Walk(std::trunc(l), std::trunc(r), std::trunc(t), std::trunc(b), [&](double i, double j) {
        if (unit) {
            const double px = std::trunc(originX + i - x + 0.5), py = std::trunc(j - y + 0.5 + originY);
            return px >= 0 && py >= 0 && px < width && py < height && TestBit(int32_t(px), int32_t(py), bits);
        }
        return GeneralPixel(this, bits, i, j, x, y, xscale, yscale, s, c);
    });
}

bool WorldSprite::EllipseCollision(int32_t frame, const float* instanceBox, float x, float y, const float* ellipse,
                                   float xscale, float yscale, float angle) const
{
    const uint8_t* bits = MaskBits(frame);
    if (bits == nullptr)
        return true;
    if (frameCount <= 0 || !ScalesUsable(xscale, yscale))
        return false;
    const double cx = (double(ellipse[0]) + ellipse[2]) / 2, cy = (double(ellipse[1]) + ellipse[3]) / 2;
    const double rx = (double(ellipse[2]) - ellipse[0]) / 2, ry = (double(ellipse[3]) - ellipse[1]) / 2;
    const double l = std::max(instanceBox[0], ellipse[0]), t = std::max(instanceBox[1], ellipse[1]);
    const double r = std::min(instanceBox[2], ellipse[2]), b = std::min(instanceBox[3], ellipse[3]);
    const bool unit = xscale == 1 && yscale == 1 && std::fabs(double(angle)) < 0.0001;
    const double a = -double(angle) * kPi / 180.0, s = std::sin(a), c = std::cos(a);
    return Walk(std::trunc(l), std::trunc(r), std::trunc(t), std::trunc(b), [&](double i, double j) {
        const double ex = (i - cx) / rx, ey = (j - cy) / ry;
        if (!(ex * ex + ey * ey <= 1))
            return false;
        if (unit) {
            const double px = i + originX - x, py = j + originY - y;
            return px >= 0 && py >= 0 && px < width && py < height && TestBit(int32_t(px), int32_t(py), bits);
        }
        return GeneralPixel(this, bits, i, j, x, y, xscale, yscale, s, c);
    });
}

bool WorldSprite::LineCollision(int32_t frame, const float* instanceBox, float x, float y, float x1, float y1,
                                float x2, float y2, float xscale, float yscale, float angle) const
{
    if (x1 == x2 || y1 == y2) {
        const float rect[4] = {x1, std::min(y1, y2), x2, std::max(y1, y2)};
        return RectangleCollision(frame, instanceBox, x, y, rect, xscale, yscale, angle);
    }
    const uint8_t* bits = MaskBits(frame);
    if (bits == nullptr)
        return true;
    if (frameCount <= 0 || !ScalesUsable(xscale, yscale))
        return false;
    const double a = -double(angle) * kPi / 180.0, s = std::sin(a), c = std::cos(a);
    if (std::fabs(double(x2) - x1) < std::fabs(double(y2) - y1)) {
        const bool firstLow = y1 < y2;
        const double xa = firstLow ? x1 : x2, ya = firstLow ? y1 : y2;
        const double xb = firstLow ? x2 : x1, yb = firstLow ? y2 : y1;
        return Walk(0, 0, std::trunc(std::max(double(instanceBox[1]), ya)),
                    std::trunc(std::min(double(instanceBox[3]), yb)), [&](double, double i) {
                        const double px = xa + (i - ya) * (xb - xa) / (yb - ya);
                        return GeneralPixel(this, bits, px, i, x, y, xscale, yscale, s, c);
                    });
    }
    return Walk(std::trunc(std::max(double(instanceBox[0]), double(x1))),
                std::trunc(std::min(double(instanceBox[2]), double(x2))), 0, 0, [&](double i, double) {
                    const double py = y1 + (i - x1) * (double(y2) - y1) / (double(x2) - x1);
                    return GeneralPixel(this, bits, i, py, x, y, xscale, yscale, s, c);
                });
}

// ---- sprite against sprite --------------------------------------------------------------------

namespace {

bool Usable(const WorldSprite* a, const WorldSprite::Placement& p, const WorldSprite* b,
            const WorldSprite::Placement& q)
{
    return a != nullptr && b != nullptr && a->frameCount > 0 && b->frameCount > 0 && p.xscale != 0 &&
           p.yscale != 0 && q.xscale != 0 && q.yscale != 0;
}

// The word-wise path of two unscaled, unrotated sprites: local points are
// whole pixels plus a half, so rows of the two masks line up at a fixed
// shift and are compared 64 pixels at a time.
bool PlainOverlap(const Placed& a, const Placed& b, double X0, double X1, double Y0, double Y1);

// Whether the local test box lies within the image (always so for precise
// sprites): local points then never truncate towards the image from outside.
bool InsideImage(const Placed& q)
{
    return q.left >= 0 && q.top >= 0 && q.right <= q.sprite->width && q.bottom <= q.sprite->height;
}

} // namespace

bool WorldSprite::PreciseCollision(const WorldSprite* s1, const Placement& p1, const WorldSprite* s2,
                                   const Placement& p2)
{
    const VMProfilerSection section(PROF_PRECISE_COLLISION);
    if (!Usable(s1, p1, s2, p2))
        return false;
    const Placed a = Place(s1, p1), b = Place(s2, p2);
    double ea[4], eb[4];
    Extent(a, ea);
    Extent(b, eb);
    // Columns X = floor(max left) + 0.5 while X < ceil(min right).
    const double X0 = Floor(std::max({double(p1.box[0]), double(p2.box[0]), Floor(ea[0]), Floor(eb[0])}));
    const double X1 = std::min({Ceil(std::min(double(p1.box[2]), double(p2.box[2]))), Ceil(ea[2]), Ceil(eb[2])});
    const double Y0 = Floor(std::max({double(p1.box[1]), double(p2.box[1]), Floor(ea[1]), Floor(eb[1])}));
    const double Y1 = std::min({Ceil(std::min(double(p1.box[3]), double(p2.box[3]))), Ceil(ea[3]), Ceil(eb[3])});
    if (!(X0 < X1 && Y0 < Y1))
        return false;
    if (!a.rotated && !b.rotated && a.sx == 1 && a.sy == 1 && b.sx == 1 && b.sy == 1 && a.x == std::trunc(a.x) &&
        a.y == std::trunc(a.y) && b.x == std::trunc(b.x) && b.y == std::trunc(b.y) && InsideImage(a) &&
        InsideImage(b) && (X1 - X0) * (Y1 - Y0) <= kWalkLimit)
        return PlainOverlap(a, b, X0, X1, Y0, Y1);
    return Walk(X0, X1 - 1, Y0, Y1 - 1, [&](double i, double j) {
        const double X = i + 0.5, Y = j + 0.5;
        double ax, ay, bx, by;
        a.Local(X, Y, &ax, &ay);
        if (!a.Hit(ax, ay))
            return false;
        b.Local(X, Y, &bx, &by);
        return b.Hit(bx, by);
    });
}

bool WorldSprite::PreciseCollisionLegacy(const WorldSprite* s1, const Placement& p1, const WorldSprite* s2,
                                         const Placement& p2)
{
    const VMProfilerSection section(PROF_PRECISE_COLLISION);
    if (!Usable(s1, p1, s2, p2))
        return false;
    const float e = float(g_MathEpsilon);
    const float lo = 1 - e, hi = 1 + e;
    auto unitScale = [&](float v) { return v >= lo && v <= hi; };
    const bool unit = unitScale(p1.xscale) && unitScale(p1.yscale) && unitScale(p2.xscale) &&
                      unitScale(p2.yscale) && std::fabs(p1.angle) <= e && std::fabs(p2.angle) <= e;
    const bool rotated = std::fabs(p1.angle) > e || std::fabs(p2.angle) > e;
    const WorldSprite* sp[2] = {s1, s2};
    const Placement* pl[2] = {&p1, &p2};
    const uint8_t* bits[2] = {s1->MaskBits(p1.frame), s2->MaskBits(p2.frame)};
    double px[2], py[2], sn[2], cs[2];
    for (int k = 0; k < 2; ++k) {
        px[k] = pl[k]->x - (pl[k]->xscale < 0 ? 1 : 0);
        py[k] = pl[k]->y - (pl[k]->yscale < 0 ? 1 : 0);
        const double a = -double(pl[k]->angle) * kPi / 180.0;
        sn[k] = std::sin(a);
        cs[k] = std::cos(a);
    }
    // Limited to the frames' extents like the other form.
    double ea[4], eb[4];
    Extent(Place(s1, p1), ea);
    Extent(Place(s2, p2), eb);
    const double i0 = std::trunc(std::max({double(p1.box[0]), double(p2.box[0]), std::floor(ea[0]), std::floor(eb[0])}));
    const double i1 = std::trunc(std::min({double(p1.box[2]), double(p2.box[2]), std::ceil(ea[2]), std::ceil(eb[2])}));
    const double j0 = std::trunc(std::max({double(p1.box[1]), double(p2.box[1]), std::floor(ea[1]), std::floor(eb[1])}));
    const double j1 = std::trunc(std::min({double(p1.box[3]), double(p2.box[3]), std::ceil(ea[3]), std::ceil(eb[3])}));
    return Walk(i0, i1, j0, j1, [&](double i, double j) {
        for (int k = 0; k < 2; ++k) {
            const WorldSprite* s = sp[k];
            double lx, ly;
            if (unit) {
                lx = i + s->originX - std::nearbyint(pl[k]->x);
                ly = j + s->originY - std::nearbyint(pl[k]->y);
            } else if (!rotated) {
                const float fx = float(s->originX) + float(i - px[k]) / pl[k]->xscale;
                const float fy = float(s->originY) + float(j - py[k]) / pl[k]->yscale;
                if (!(fx >= 0))
                    return false;
                lx = std::trunc(double(fx));
                ly = std::trunc(double(fy));
            } else {
                const double dx = i - px[k], dy = j - py[k];
                lx = s->originX + (sn[k] * dy + cs[k] * dx) / pl[k]->xscale;
                ly = s->originY + (cs[k] * dy - sn[k] * dx) / pl[k]->yscale;
            }
            if (!(lx >= 0 && ly >= 0 && lx < s->width && ly < s->height))
                return false;
            if (!s->TestBit(int32_t(lx), int32_t(ly), bits[k]))
                return false;
        }
        return true;
    });
}

namespace {

// The local test box's columns [from, to) as bits of a 64-pixel word starting at x.
uint64_t BoxBits(int64_t x, int64_t from, int64_t to)
{
    const int64_t lo = std::max<int64_t>(from - x, 0), hi = std::min<int64_t>(to - x, 64);
    if (lo >= hi)
        return 0;
    const uint64_t width = uint64_t(hi - lo);
    const uint64_t run = width == 64 ? ~uint64_t(0) : ((uint64_t(1) << width) - 1);
    return run << (64 - hi);
}

// The 64 mask pixels of a row from local column x on, the first in the top
// bit; the bytes of the row it needs are worked out once per column chunk.
// Where the nine bytes lie inside the mask they are loaded at once and the
// ones outside the row masked off (no branch per byte).
struct RowReader {
    const uint8_t* bits;
    int64_t size;  // the mask's bytes
    int64_t stride, first;
    int shift;
    int k0, k1;     // bytes first + k0 .. first + k1 - 1 lie in the row
    uint64_t keep;  // of the first eight bytes (big-endian), those in the row
    bool ninth;     // the ninth byte lies in the row and is needed
    RowReader(const Placed& q, int64_t x)
        : bits(q.bits), size(int64_t((q.sprite->width + 7) / 8) * q.sprite->height),
          stride((q.sprite->width + 7) / 8), first(x >> 3), shift(int(x - (x >> 3) * 8))
    {
        k0 = int(std::clamp<int64_t>(-first, 0, 9));
        k1 = int(std::clamp<int64_t>(stride - first, 0, 9));
        keep = 0;
        for (int k = k0; k < k1 && k < 8; ++k)
            keep |= uint64_t(0xFF) << (56 - 8 * k);
        ninth = k1 == 9 && shift != 0;
    }
    uint64_t Load(int64_t y) const
    {
        // Offsets in integers: a pointer before the mask is never formed.
        const int64_t at = y * stride + first;
        uint64_t acc = 0;
        if (at >= 0 && at + 9 <= size) {
            memcpy(&acc, bits + at, 8);
            acc = __builtin_bswap64(acc) & keep;
        } else {
            for (int k = k0; k < k1 && k < 8; ++k)
                acc |= uint64_t(bits[at + k]) << (56 - 8 * k);
        }
        if (shift == 0)
            return acc;
        const uint64_t next = ninth ? bits[at + 8] : 0;
        return (acc << shift) | (next >> (8 - shift));
    }
};

bool PlainOverlap(const Placed& a, const Placed& b, double X0, double X1, double Y0, double Y1)
{
    // Local column of world column i: i + 0.5 - x + ox, truncated: i - x + ox.
    const int64_t dax = int64_t(a.ox - a.x), day = int64_t(a.oy - a.y);
    const int64_t dbx = int64_t(b.ox - b.x), dby = int64_t(b.oy - b.y);
    // Whole-pixel test boxes: a local point l + 0.5 lies in [left, right)
    // when l >= ceil(left - 0.5) and l < ceil(right - 0.5).
    auto lo = [](double v) { return int64_t(std::ceil(v - 0.5)); };
    const int64_t aL = lo(a.left), aR = lo(a.right), aT = lo(a.top), aB = lo(a.bottom);
    const int64_t bL = lo(b.left), bR = lo(b.right), bT = lo(b.top), bB = lo(b.bottom);
    const int64_t i0 = int64_t(X0), i1 = int64_t(X1);
    // The rows where both local rows lie in their boxes (and, for a masked
    // sprite, in its image: it has no solid pixel outside).
    int64_t jlo = std::max({int64_t(Y0), aT - day, bT - dby});
    int64_t jhi = std::min({int64_t(Y1), aB - day, bB - dby});
    if (a.bits != nullptr) {
        jlo = std::max(jlo, -day);
        jhi = std::min(jhi, int64_t(a.sprite->height) - day);
    }
    if (b.bits != nullptr) {
        jlo = std::max(jlo, -dby);
        jhi = std::min(jhi, int64_t(b.sprite->height) - dby);
    }
    if (jlo >= jhi)
        return false;
    for (int64_t i = i0; i < i1; i += 64) {
        const int64_t xa = i + dax, xb = i + dbx;
        // The columns of this chunk both boxes take (padding bits past a
        // mask's width are no pixels); without a mask the box is solid.
        uint64_t columns = BoxBits(i, i0, i1) & BoxBits(xa, aL, aR) & BoxBits(xb, bL, bR);
        if (a.bits != nullptr)
            columns &= BoxBits(xa, 0, a.sprite->width);
        if (b.bits != nullptr)
            columns &= BoxBits(xb, 0, b.sprite->width);
        if (columns == 0)
            continue;
        if (a.bits == nullptr && b.bits == nullptr)
            return true;
        const RowReader ra(a, xa), rb(b, xb);
        for (int64_t j = jlo; j < jhi; ++j) {
            const uint64_t wa = a.bits != nullptr ? ra.Load(j + day) : ~uint64_t(0);
            const uint64_t wb = b.bits != nullptr ? rb.Load(j + dby) : ~uint64_t(0);
            if ((wa & wb & columns) != 0)
                return true;
        }
    }
    return false;
}

} // namespace

bool WorldSprite::SequenceFrameOf(float index, float* wrapped, float* frame) const
{
    if (frameKeys.empty() || !std::isfinite(index))
        return false;
    const float k = static_cast<float>(frameKeys.size());
    float w = index;
    if (w < 0 || w >= k)
        w = std::fmod(std::fmod(w, k) + k, k);
    // fmod of a tiny negative can round up to k itself.
    if (w >= k)
        w = 0;
    const auto key = static_cast<int32_t>(w);
    const auto& [start, length] = frameKeys[static_cast<size_t>(key)];
    *wrapped = w;
    *frame = (w - static_cast<float>(key)) * length + start;
    return true;
}
