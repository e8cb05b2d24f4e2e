// Collision masks and the precise tests: masks built by kind, the box modes
// of sprite_collision_mask, scaled boxes, and the sprite-against-sprite test
// against a brute-force oracle that maps every world pixel by the sampling
// rule's own formulas.
#include <cmath>
#include <random>

#include "SpriteTestSupport.h"
#include "graphics/Graphics_Bitmap32.h"

namespace sprite_test {
namespace {

// A run-time sprite of frames w x h whose pixel (x, y) of frame f is solid
// (alpha 255) when solid(f, x, y); precise, with masks built from the alpha.
template <typename F>
std::unique_ptr<CSprite> RunTimeSprite(int w, int h, int frames, F solid)
{
    // The frames lie side by side in one strip, w * frames pixels wide and h high at 4 bytes a
    // pixel; zero-filling leaves every pixel not set below fully transparent.
    std::vector<uint8_t> rgba(size_t(w) * frames * h * 4, 0);
    for (int f = 0; f < frames; ++f)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Row y spans w * frames pixels and frame f starts at column f * w; with w = 4,
                // frames = 3, f = 2, x = 1, y = 0 this is pixel 9, bytes 36 to 39.
                uint8_t* p = &rgba[(size_t(y) * w * frames + size_t(f * w + x)) * 4];
                p[0] = 200;
                // Only the alpha byte follows solid(); the masks are built from the alpha, so the
                // colour byte plays no part in solidity.
                p[3] = solid(f, x, y) ? 255 : 0;
            }
    auto s = std::make_unique<CSprite>();
    // EXPECT_TRUE records a failed load but the sprite is still returned, so later checks report
    // their own failures instead of stopping here.
    EXPECT_TRUE(Sprite_LoadFromPixels(s.get(), rgba.data(), w * frames, h, frames, true, true, false, 0, 0, true));
    return s;
}

TEST_F(SpriteTest, MaskKindsOverTheBox)
{
    // Every pixel is solid, so whatever the mask holds comes from the kind over the box, not from
    // the image.
    auto s = RunTimeSprite(10, 10, 1, [](int, int, int) { return true; });
    const float box[4] = {0, 0, 9, 9};
    // Over the 10 x 10 box the ellipse holds the middle of the top edge (4, 0) and of the left
    // edge (0, 4) but not the corner (0, 0).
    s->SetCollisionMask(true, 2, box, 2, 0);  // ellipse
    EXPECT_TRUE(Bit(s.get(), 0, 4, 0));
    EXPECT_TRUE(Bit(s.get(), 0, 0, 4));
    EXPECT_FALSE(Bit(s.get(), 0, 0, 0));
    // The diamond holds the centre but not (1, 1), which lies outside its edge near the corner.
    s->SetCollisionMask(true, 2, box, 3, 0);  // diamond
    EXPECT_TRUE(Bit(s.get(), 0, 4, 4));
    EXPECT_FALSE(Bit(s.get(), 0, 1, 1));
    s->SetCollisionMask(true, 2, box, 7, 0);  // no such kind: nothing solid
    EXPECT_FALSE(Bit(s.get(), 0, 4, 4));
    // Kind 1 leaves MaskBits null, so precise tests fall back to the box.
    s->SetCollisionMask(true, 2, box, 1, 0);  // rectangle: no masks at all
    EXPECT_EQ(s->MaskBits(0), nullptr);
}

// Separate false: frame n's mask is the union of frames n and 0.
TEST_F(SpriteTest, SharedMasksJoinFrameZero)
{
    // Frame f has a single solid pixel at (f, 0): frame 0 has (0, 0), frame 2 has (2, 0).
    auto s = RunTimeSprite(4, 4, 3, [](int f, int x, int y) { return x == f && y == 0; });
    const float box[4] = {0, 0, 3, 3};
    // With the first argument false, frame 2's mask gains frame 0's (0, 0) but not (1, 0), which
    // is solid only in frame 1.
    s->SetCollisionMask(false, 1, box, 0, 0);
    EXPECT_TRUE(Bit(s.get(), 2, 2, 0));
    EXPECT_TRUE(Bit(s.get(), 2, 0, 0));
    EXPECT_FALSE(Bit(s.get(), 2, 1, 0));
    // Separate: each frame its own.
    s->SetCollisionMask(true, 1, box, 0, 0);
    EXPECT_FALSE(Bit(s.get(), 2, 0, 0));
}

TEST_F(SpriteTest, ManualBoxIsClampedOnRunTimeSpritesOnly)
{
    // Solid only in columns 0 to 3 of a 32 x 32 frame, so an automatic box ends at column 3.
    auto s = RunTimeSprite(32, 32, 1, [](int, int x, int) { return x < 4; });
    const float box[4] = {-5, -5, 100, 100};
    // Mode 2 takes the given box, and it is expected clamped to the image, 0 to 31 on both axes.
    s->SetCollisionMask(true, 2, box, 0, 0);
    EXPECT_EQ(s->bboxLeft, 0);
    EXPECT_EQ(s->bboxTop, 0);
    EXPECT_EQ(s->bboxRight, 31);
    EXPECT_EQ(s->bboxBottom, 31);
    // Automatic: the pixels above the tolerance.
    s->SetCollisionMask(true, 0, box, 0, 0);
    EXPECT_EQ(s->bboxRight, 3);
    // A second crop sets the entry from the uncropped frame again.
    s->SetCollisionMask(true, 0, box, 0, 0);
    EXPECT_EQ(s->frames[0]->x, 0);
    EXPECT_EQ(s->frames[0]->cropWidth, 4);

    // A sprite from script text carries its stored mask; a manual box on it keeps its loaded 1 to
    // 6 instead of clamping to the given box.
    ASSERT_TRUE(LoadSprites("sprite file\n size 8 8\n bbox 1 6 6 1\n collision 1\n frame 0\n" +
                            MaskRows(8, 8, [](int x, int) { return x == 2; }) + "end\n"))
        << log_;
    CSprite* f = GetSprite(0);
    f->SetCollisionMask(true, 2, box, 0, 0);
    EXPECT_EQ(f->bboxLeft, 1);
    EXPECT_EQ(f->bboxRight, 6);
    EXPECT_TRUE(Bit(f, 0, 2, 3));  // the stored mask stays
}

TEST_F(SpriteTest, ScaledBoxes)
{
    CSprite s;
    s.width = s.height = 32;
    s.bboxRight = s.bboxBottom = 31;
    s.originX = s.originY = 16;
    float box[4];
    // The box scales about the origin: left (0 - 16) * 2 = -32, right (31 + 1 - 16) * 2 = 32, so
    // the right column counts a full pixel wide.
    s.GetScaledBBox(2, 2, box);
    EXPECT_EQ(box[0], -32);
    EXPECT_EQ(box[1], -32);
    EXPECT_EQ(box[2], 32);
    EXPECT_EQ(box[3], 32);
    // With this option set, the right and bottom edges are expected one less, 31 instead of 32.
    GameOptions.switches[OPTION_ROUND_BBOXES] = 1;  // the legacy option
    s.GetScaledBBox(2, 2, box);
    EXPECT_EQ(box[2], 31);
    EXPECT_EQ(box[3], 31);
    GameOptions.switches[OPTION_ROUND_BBOXES] = 0;
    CSprite m;
    m.width = m.height = 10;
    m.bboxRight = m.bboxBottom = 9;
    // A negative x scale mirrors the box about origin 0: the 0 to 10 span becomes -10 to 0, still
    // ordered low to high.
    m.GetScaledBBox(-1, 1, box);
    EXPECT_EQ(box[0], -10);
    EXPECT_EQ(box[2], 0);
}

// ---- precise tests --------------------------------------------------------------------------

struct Oracle {
    const CSprite* s;
    WorldSprite::Placement p;
    bool Hit(double X, double Y) const
    {
        // Box edges in pixel units with right and bottom exclusive; for precise sprites they are
        // clamped to the image.
        double left = s->bboxLeft, right = double(s->bboxRight) + 1, top = s->bboxTop, bottom = double(s->bboxBottom) + 1;
        if (s->precise) {
            left = std::max(left, 0.0), top = std::max(top, 0.0);
            right = std::min(right, double(s->width)), bottom = std::min(bottom, double(s->height));
        }
        double lx, ly;
        // Angles this small count as unrotated, which the 0.000001 entry in the angle table
        // exercises.
        if (std::fabs(double(p.angle)) <= 0.00001) {
            lx = s->originX + (X - p.x) / p.xscale;
            ly = s->originY + (Y - p.y) / p.yscale;
        } else {
            // Rotating the world offset by the negated angle in radians and dividing by the scales
            // gives the sprite-local point.
            const double a = -double(p.angle) * 3.14159265358979323846 / 180, sn = std::sin(a), cs = std::cos(a);
            lx = s->originX + (sn * (Y - p.y) + cs * (X - p.x)) / p.xscale;
            ly = s->originY + (cs * (Y - p.y) - sn * (X - p.x)) / p.yscale;
        }
        // A point outside the sprite's box is never solid, whatever the mask holds.
        if (!(lx >= left && lx < right && ly >= top && ly < bottom))
            return false;
        const int ix = int(lx), iy = int(ly);
        const uint8_t* bits = s->MaskBits(p.frame);
        // Inside the box but outside the image, the point counts as solid only when the sprite has
        // no mask.
        if (ix < 0 || iy < 0 || ix >= s->width || iy >= s->height)
            return bits == nullptr;
        return s->TestBit(ix, iy, bits);
    }
};

// Samples every pixel centre over the overlap of both world boxes, rounded outward, and reports a
// hit on the first centre solid in both.
bool BruteForce(const Oracle& a, const Oracle& b)
{
    const double X0 = std::floor(std::max(a.p.box[0], b.p.box[0]));
    const double X1 = std::ceil(std::min(a.p.box[2], b.p.box[2]));
    const double Y0 = std::floor(std::max(a.p.box[1], b.p.box[1]));
    const double Y1 = std::ceil(std::min(a.p.box[3], b.p.box[3]));
    for (double Y = Y0 + 0.5; Y < Y1; Y += 1)
        for (double X = X0 + 0.5; X < X1; X += 1)
            if (a.Hit(X, Y) && b.Hit(X, Y))
                return true;
    return false;
}

TEST_F(SpriteTest, PreciseTestAgreesWithTheBruteForceOracle)
{
    // A fixed seed keeps every round reproducible.
    std::mt19937 rng(12345);
    auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
    const float scales[] = {1, 1, 1, -1, 2, 0.5f, -1.5f, 3};
    const float angles[] = {0, 0, 0, 30, 90, -45, 180, 0.000001f};
    int hits = 0, plain = 0;
    for (int round = 0; round < 400; ++round) {
        std::unique_ptr<CSprite> s[2];
        float boxes[2][4];
        Oracle o[2];
        for (int k = 0; k < 2; ++k) {
            const int w = 1 + pick(20), h = 1 + pick(20);
            // Each pixel is solid with chance 1 in density, so density 1 gives a fully solid
            // sprite.
            const int density = 1 + pick(5);
            s[k] = RunTimeSprite(w, h, 1, [&](int, int, int) { return pick(density) == 0; });
            s[k]->originX = pick(w);
            s[k]->originY = pick(h);
            // One sprite in three also moves its box's left and top edges inward.
            if (pick(3) == 0) {
                s[k]->bboxLeft = float(pick(w));
                s[k]->bboxTop = float(pick(h));
            }
            // Every third round is unscaled and unrotated, and gets the exact image rectangle as
            // its world box.
            const bool unit = round % 3 == 0;
            const float sx = unit ? 1 : scales[pick(8)], sy = unit ? 1 : scales[pick(8)];
            const float angle = unit ? 0 : angles[pick(8)];
            const float x = float(40 + pick(30)), y = float(40 + pick(30));
            // The world box: the image's extent, rounded out.
            const double ext = (std::max(w, h) + 1) * 3.0 + 2;
            boxes[k][0] = float(x - ext);
            boxes[k][1] = float(y - ext);
            boxes[k][2] = float(x + ext);
            boxes[k][3] = float(y + ext);
            if (unit) {
                boxes[k][0] = x - float(s[k]->originX);
                boxes[k][1] = y - float(s[k]->originY);
                boxes[k][2] = boxes[k][0] + float(w);
                boxes[k][3] = boxes[k][1] + float(h);
            }
            // The placement holds frame 0, the world box, the position, both scales and the angle.
            o[k] = Oracle{s[k].get(), WorldSprite::Placement{0, boxes[k], x, y, sx, sy, angle}};
        }
        const bool expected = BruteForce(o[0], o[1]);
        // The test's answer must match the oracle in both argument orders.
        const bool got = WorldSprite::PreciseCollision(s[0].get(), o[0].p, s[1].get(), o[1].p);
        EXPECT_EQ(got, expected) << "round " << round;
        // Symmetric.
        EXPECT_EQ(WorldSprite::PreciseCollision(s[1].get(), o[1].p, s[0].get(), o[0].p), expected) << round;
        hits += expected ? 1 : 0;
        plain += round % 3 == 0 ? 1 : 0;
    }
    // Bounding the hit count keeps the random rounds a mix of hits and misses, so agreement cannot
    // come from always answering one way.
    EXPECT_GT(hits, 60);
    EXPECT_LT(hits, 340);
}

TEST_F(SpriteTest, PreciseEdgesAndPoints)
{
    auto full = RunTimeSprite(10, 10, 1, [](int, int, int) { return true; });
    // Right edges are exclusive: a and b only touch at x = 10 and share no pixel, while c starts
    // at 9 and shares column 9.
    const float a[4] = {0, 0, 10, 10}, b[4] = {10, 0, 20, 10}, c[4] = {9, 0, 19, 10};
    const WorldSprite::Placement pa{0, a, 0, 0, 1, 1, 0};
    EXPECT_FALSE(WorldSprite::PreciseCollision(full.get(), pa, full.get(), {0, b, 10, 0, 1, 1, 0}));
    EXPECT_TRUE(WorldSprite::PreciseCollision(full.get(), pa, full.get(), {0, c, 9, 0, 1, 1, 0}));

    // A point on the instance position samples the origin pixel.
    auto dot = RunTimeSprite(8, 8, 1, [](int, int x, int y) { return x == 3 && y == 4; });
    // With the origin on the only solid pixel, a point exactly at the instance position (50, 50)
    // hits, and one pixel right or up misses.
    dot->originX = 3;
    dot->originY = 4;
    EXPECT_TRUE(dot->PointCollision(0, 50, 50, 50, 50, 1, 1, 0));
    EXPECT_FALSE(dot->PointCollision(0, 50, 50, 51, 50, 1, 1, 0));
    EXPECT_FALSE(dot->PointCollision(0, 50, 50, 50, 49, 1, 1, 0));

    // Rectangle, ellipse and line rows on a left-column sprite at (100, 100).
    auto column = RunTimeSprite(8, 8, 1, [](int, int x, int) { return x == 0; });
    // Column 0 of the sprite lands on world column 100, so only shapes reaching x 100 to 101 can
    // meet it.
    const float box[4] = {100, 100, 108, 108};
    struct Row {
        const char* name;
        char kind;
        float q[4];
        bool hit;
    } rows[] = {
        {"rectangle over the column", 'r', {99, 100, 100, 101}, true},
        {"rectangle right of it", 'r', {102, 100, 107, 107}, false},
        {"ellipse over the column", 'e', {96, 100, 104, 106}, true},
        {"ellipse right of it", 'e', {102, 100, 107, 107}, false},
        {"horizontal line", 'l', {90, 104, 110, 104}, true},
        {"vertical line right of it", 'l', {103, 90, 103, 120}, false},
        {"steep line through it", 'l', {99, 90, 101, 120}, true},
        {"flat line above it", 'l', {90, 90, 110, 95}, false},
    };
    for (const Row& r : rows) {
        bool hit = false;
        if (r.kind == 'r')
            hit = column->RectangleCollision(0, box, 100, 100, r.q, 1, 1, 0);
        else if (r.kind == 'e')
            hit = column->EllipseCollision(0, box, 100, 100, r.q, 1, 1, 0);
        else
            hit = column->LineCollision(0, box, 100, 100, r.q[0], r.q[1], r.q[2], r.q[3], 1, 1, 0);
        // Each row names its shape, so a failure shows which one disagreed.
        EXPECT_EQ(hit, r.hit) << r.name;
    }
    // Without a mask the shapes answer at once.
    CSprite bare;
    // Without a mask, a rectangle wholly right of column 0 is still reported as hitting, so the
    // box overlap alone decides.
    bare.frameCount = 1;
    EXPECT_TRUE(bare.RectangleCollision(0, box, 100, 100, rows[1].q, 1, 1, 0));
}

} // namespace
} // namespace sprite_test
