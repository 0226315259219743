/*
 * Checks the vector, matrix, angle, plane and box helpers against small inputs whose answers can
 * be worked out by hand, along with the edge cases callers depend on: aliased outputs, null
 * outputs, zero vectors, signed zero, NaN and huge values. Float results mostly go through one
 * tolerance helper, while results that must be exact use a tolerance of 0 or plain equality. The
 * tests share no fixture, but tv and vtos hand out rotating static storage, so their test depends
 * on how many calls are made in a row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "common/vecmath.h"

namespace {

// A tolerance of 0 turns this into an exact comparison. The checks are non-fatal, so one call can
// report all three components.
void ExpectVec(const float* v, float x, float y, float z, float tol = 1e-5f)
{
    EXPECT_NEAR(v[0], x, tol);
    EXPECT_NEAR(v[1], y, tol);
    EXPECT_NEAR(v[2], z, tol);
}

TEST(VecMath, BasicOperationsAllowAliasing)
{
    vec3_t a = {1, 2, 3}, b = {4, -5, 6}, out;
    EXPECT_FLOAT_EQ(_DotProduct(a, b), 4 - 10 + 18);
    _VectorSubtract(a, b, out);
    ExpectVec(out, -3, 7, -3);
    _VectorAdd(a, b, out);
    ExpectVec(out, 5, -3, 9);
    VectorScale(a, 2, out);
    ExpectVec(out, 2, 4, 6);
    VectorMA(a, 0.5f, b, out);
    ExpectVec(out, 3, -0.5f, 6);
    // All three vectors are the same array, so each component becomes a + 2a and (1, 2, 3) turns
    // into (3, 6, 9).
    VectorMA(a, 2, a, a); // output may be an input
    ExpectVec(a, 3, 6, 9);
    _VectorCopy(b, out);
    ExpectVec(out, 4, -5, 6);
    CrossProduct((const float[]){1, 0, 0}, (const float[]){0, 1, 0}, out);
    ExpectVec(out, 0, 0, 1);

    // 0.0f == -0.0f holds, so ordinary comparison cannot see the sign of a zero; signbit can.
    // Negating by computing 0 - x would fail here, because 0 - 0 is +0.
    vec3_t z = {0.0f, -0.0f, 1.0f};
    VectorInverse(z);
    EXPECT_TRUE(std::signbit(z[0]));
    EXPECT_FALSE(std::signbit(z[1]));
    EXPECT_EQ(z[2], -1.0f);
    EXPECT_EQ(Q_fabs(-2.5f), 2.5f);
    // A test such as x < 0 ? -x : x would let -0 through, since -0 is not less than 0.
    EXPECT_FALSE(std::signbit(Q_fabs(-0.0f)));
}

TEST(VecMath, LengthAndNormalize)
{
    vec3_t v = {3, 0, 4};
    EXPECT_FLOAT_EQ(VectorLength(v), 5);
    EXPECT_FLOAT_EQ(VectorNormalize(v), 5);
    ExpectVec(v, 0.6f, 0, 0.8f);

    // A zero vector has no direction: the length comes back as 0 and nothing is divided by it.
    vec3_t zero = {0, 0, 0};
    EXPECT_EQ(VectorNormalize(zero), 0);
    ExpectVec(zero, 0, 0, 0, 0);
    // With zero length, VectorNormalize2 leaves its output as it was, so callers must check the
    // returned length before using it.
    vec3_t out = {7, 8, 9};
    EXPECT_EQ(VectorNormalize2(zero, out), 0);
    ExpectVec(out, 7, 8, 9, 0);
    vec3_t in = {0, -2, 0};
    EXPECT_FLOAT_EQ(VectorNormalize2(in, out), 2);
    ExpectVec(out, 0, -1, 0);
}

TEST(VecMath, Log2AndBounds)
{
    // The result is the floor of the base 2 logarithm, so 1023 gives 9 and 1024 gives 10. Zero has
    // no logarithm and is defined as 0.
    const int cases[][2] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {1023, 9}, {1024, 10}, {0x7FFFFFFF, 30}};
    for (const auto& c : cases)
        EXPECT_EQ(Q_log2(c[0]), c[1]) << c[0];

    vec3_t mins, maxs;
    // Cleared bounds are inside out, with mins above maxs, so the first point added becomes both
    // corners.
    ClearBounds(mins, maxs);
    ExpectVec(mins, 99999, 99999, 99999, 0);
    ExpectVec(maxs, -99999, -99999, -99999, 0);
    AddPointToBounds((const float[]){1, -2, 3}, mins, maxs);
    ExpectVec(mins, 1, -2, 3, 0);
    ExpectVec(maxs, 1, -2, 3, 0);
    // Only the x minimum and the y maximum move; z ties with the existing bounds.
    AddPointToBounds((const float[]){-1, 5, 3}, mins, maxs);
    ExpectVec(mins, -1, -2, 3, 0);
    ExpectVec(maxs, 1, 5, 3, 0);
}

TEST(VecMath, PlaneProjectionAndPerpendicular)
{
    vec3_t out;
    // The normal need not be unit length.
    ProjectPointOnPlane(out, (const float[]){3, 4, 5}, (const float[]){0, 0, 2});
    ExpectVec(out, 3, 4, 0);
    // The dot product is 6 and the squared normal length 18, so 6/18 of (3, 3, 0), which is (1, 1,
    // 0), is taken away and leaves the origin.
    ProjectPointOnPlane(out, (const float[]){1, 1, 0}, (const float[]){3, 3, 0});
    ExpectVec(out, 0, 0, 0);

    PerpendicularVector(out, (const float[]){0, 0, 1});
    ExpectVec(out, 1, 0, 0); // x wins ties
    PerpendicularVector(out, (const float[]){1, 0, 0});
    ExpectVec(out, 0, 1, 0);
    // This vector has unit length and its smallest component is x. Projecting the x axis onto its
    // plane and normalizing gives an x of about 0.877; starting from y or z would make x negative
    // and fail the last check.
    const float src[3] = {0.48f, 0.6f, 0.64f};
    PerpendicularVector(out, src);
    EXPECT_NEAR(_DotProduct(out, src), 0, 1e-6);
    EXPECT_NEAR(VectorLength(out), 1, 1e-6);
    EXPECT_LT(std::fabs(out[0] - 1), 1) << "built from the x axis, the smallest component";
}

TEST(VecMath, RotatePointAroundVector)
{
    vec3_t out;
    // Positive angles are in degrees and turn counter-clockwise seen from the tip of the axis, so
    // x goes to y around z.
    RotatePointAroundVector(out, (const float[]){0, 0, 1}, (const float[]){1, 0, 0}, 90);
    ExpectVec(out, 0, 1, 0);
    RotatePointAroundVector(out, (const float[]){0, 0, 1}, (const float[]){1, 0, 0}, 180);
    ExpectVec(out, -1, 0, 0);
    RotatePointAroundVector(out, (const float[]){1, 0, 0}, (const float[]){0, 1, 0}, 90);
    ExpectVec(out, 0, 0, 1);
    // Points on the axis stay; lengths are kept.
    const float axis[3] = {0.6f, 0, 0.8f};
    // The point is 5 times the axis, so no angle may move it. The looser tolerance leaves room for
    // rounding.
    RotatePointAroundVector(out, axis, (const float[]){3, 0, 4}, 37);
    ExpectVec(out, 3, 0, 4, 1e-4f);
    RotatePointAroundVector(out, axis, (const float[]){1, 2, 3}, 123);
    EXPECT_NEAR(VectorLength(out), std::sqrt(14.0f), 1e-4);
}

TEST(VecMath, Matrices)
{
    const float a[3][3] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    const float b[3][3] = {{0, 1, 0}, {1, 0, 0}, {0, 0, 2}};
    float out[3][3];
    // The product is a times b, and the order matters: b times a would start with the row 4 5 6.
    // Small integers are exact in float, so equality is fine.
    R_ConcatRotations(a, b, out);
    const float want[3][3] = {{2, 1, 6}, {5, 4, 12}, {8, 7, 18}};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            EXPECT_EQ(out[i][j], want[i][j]);

    const float ta[3][4] = {{1, 0, 0, 10}, {0, 1, 0, 20}, {0, 0, 1, 30}};
    const float tb[3][4] = {{0, -1, 0, 1}, {1, 0, 0, 2}, {0, 0, 1, 3}};
    float t[3][4];
    // The rotation in ta is the identity, so the rotation of tb survives and the last column
    // simply adds up: 1 + 10, 2 + 20, 3 + 30.
    R_ConcatTransforms(ta, tb, t);
    const float twant[3][4] = {{0, -1, 0, 11}, {1, 0, 0, 22}, {0, 0, 1, 33}};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 4; j++)
            EXPECT_EQ(t[i][j], twant[i][j]);
}

TEST(VecMath, AngleVectors)
{
    struct Case {
        float angles[3];
        float f[3], r[3], u[3];
    };
    // Angles are pitch, yaw and roll in degrees. Positive pitch looks down, yaw 90 faces +y, and
    // with no rotation right is -y.
    const Case cases[] = {
        {{0, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 0, 1}},
        {{0, 90, 0}, {0, 1, 0}, {1, 0, 0}, {0, 0, 1}},
        {{90, 0, 0}, {0, 0, -1}, {0, -1, 0}, {1, 0, 0}},
        {{-45, 180, 0}, {-0.70710678f, 0, 0.70710678f}, {0, 1, 0}, {0.70710678f, 0, 0.70710678f}},
        {{0, 0, 90}, {1, 0, 0}, {0, 0, -1}, {0, -1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(vtos(c.angles));
        vec3_t f, r, u;
        AngleVectors(c.angles, f, r, u);
        ExpectVec(f, c.f[0], c.f[1], c.f[2]);
        ExpectVec(r, c.r[0], c.r[1], c.r[2]);
        ExpectVec(u, c.u[0], c.u[1], c.u[2]);
    }
    // Each output pointer may be null, so a caller can ask for a single vector.
    vec3_t only;
    AngleVectors((const float[]){0, 90, 0}, nullptr, nullptr, only);
    ExpectVec(only, 0, 0, 1);
    AngleVectors((const float[]){0, 90, 0}, nullptr, only, nullptr);
    ExpectVec(only, 1, 0, 0);
}

TEST(VecMath, AnglesAndInterpolation)
{
    EXPECT_FLOAT_EQ(anglemod(-90), 270);
    EXPECT_FLOAT_EQ(anglemod(360), 0);
    EXPECT_FLOAT_EQ(anglemod(45), 45);
    EXPECT_FLOAT_EQ(anglemod(720 + 90), 90);
    EXPECT_EQ(anglemod(std::numeric_limits<float>::quiet_NaN()), 0);
    EXPECT_EQ(anglemod(1e30f), 0) << "out-of-range values stay defined";

    // Interpolation takes the short way round and does not wrap the result: 10 counts as 370, so
    // halfway from 350 is 360. In the next case 350 counts as -10, which gives 0.
    EXPECT_FLOAT_EQ(LerpAngle(350, 10, 0.5f), 360);
    EXPECT_FLOAT_EQ(LerpAngle(10, 350, 0.5f), 0);
    EXPECT_FLOAT_EQ(LerpAngle(10, 50, 0.25f), 20);
}

TEST(VecMath, DirectionsToAngles)
{
    struct Case {
        float v[3];
        float pitch, yaw;
    };
    // Pitch is zero or negative here: straight up is -90 and straight down -270, not 90. A zero
    // vector gets the same angles as straight down.
    const Case cases[] = {
        {{0, 0, -1}, -270, 0},
        {{0, 0, 1}, -90, 0},
        {{0, 0, 0}, -270, 0},
        {{0, -1, 0}, 0, 270},
        {{0, 1, 0}, 0, 90},
        {{1, 1, 0}, 0, 45},
        {{-1, -1, 0}, 0, 225},
        {{1, 0, 1}, -45, 0},
        {{1, 0, -1}, -315, 0},
        {{-1, 0.01f, 0}, 0, 179}, // truncated, not rounded
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(vtos(c.v));
        // The filler values show that all three angles are written, including the zero roll.
        vec3_t a = {9, 9, 9};
        vectoangles(c.v, a);
        EXPECT_EQ(a[0], c.pitch);
        EXPECT_EQ(a[1], c.yaw);
        EXPECT_EQ(a[2], 0);
    }
    EXPECT_EQ(vectoyaw((const float[]){0, 5, 0}), 90);
    // Unlike vectoangles, which reports 270 for this direction, vectoyaw gives -90 for straight
    // along -y, yet it wraps the diagonal below to 225.
    EXPECT_EQ(vectoyaw((const float[]){0, -5, 0}), -90);
    EXPECT_EQ(vectoyaw((const float[]){0, 0, 7}), 0);
    EXPECT_EQ(vectoyaw((const float[]){-1, -1, 0}), 225);
    EXPECT_EQ(vectoyaw((const float[]){1, 0, 0}), 0);
}

TEST(VecMath, BoxOnPlaneSide)
{
    const vec3_t mins = {-1, -1, -1}, maxs = {1, 1, 1};
    struct Case {
        float normal[3];
        float dist;
        uint8_t type;
        int want;
    };
    // The result is 1 for in front, 2 for behind and 3 for crossing. For the sloped normals the
    // box reaches 0.6 + 0.8 = 1.4 either side of the origin, so a distance of 1.5 clears it and
    // 1.0 cuts it.
    const Case cases[] = {
        {{1, 0, 0}, 0, 0, 3},
        {{1, 0, 0}, 2, 0, 2},
        {{1, 0, 0}, -2, 0, 1},
        {{0, 0, 1}, 1, 2, 2},  // touching the top face counts as behind
        {{0, 0, 1}, -1, 2, 1}, // and the bottom face as in front
        {{0.6f, -0.8f, 0}, 0, 3, 3},
        {{0.6f, -0.8f, 0}, 1.5f, 3, 2},
        {{0.6f, -0.8f, 0}, -1.5f, 3, 1},
        {{-0.6f, -0.8f, 0}, 1.0f, 3, 3},
    };
    for (const Case& c : cases) {
        cplane_t p = {};
        memcpy(p.normal, c.normal, sizeof p.normal);
        p.dist = c.dist;
        p.type = c.type;
        // Bit i is set when component i of the normal is negative, so (0.6, -0.8, 0) gives 2.
        for (int i = 0; i < 3; i++)
            if (c.normal[i] < 0)
                p.signbits |= uint8_t(1 << i);
        SCOPED_TRACE(vtos(c.normal));
        EXPECT_EQ(BoxOnPlaneSide(mins, maxs, &p), c.want) << c.dist;
        if (c.type >= 3) {
            EXPECT_EQ(BoxOnPlaneSide2(mins, maxs, &p), c.want) << c.dist;
        }
    }
}

TEST(VecMath, BoxOnPlaneSideOddInputsStayDefined)
{
    const vec3_t mins = {-1, -1, -1}, maxs = {1, 1, 1};
    cplane_t p = {};
    p.normal[0] = 0.6f;
    p.normal[1] = -0.8f;
    p.dist = 1.5f;
    p.type = 3;
    p.signbits = 0xFF; // not a sign pattern: the normal's own signs are used
    EXPECT_EQ(BoxOnPlaneSide(mins, maxs, &p), 2);

    // Inside-out box and NaN: neither side holds, reported as both.
    p.signbits = 2;
    // With the corners swapped, the one meant to lie farthest along the normal gives -1.4 and the
    // nearest 1.4, so at distance 0 neither the front nor the back test passes.
    const vec3_t inv_mins = {1, 1, 1}, inv_maxs = {-1, -1, -1};
    p.dist = 0;
    EXPECT_EQ(BoxOnPlaneSide(inv_mins, inv_maxs, &p), 3);
    EXPECT_EQ(BoxOnPlaneSide2(inv_mins, inv_maxs, &p), 3);
    p.dist = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(BoxOnPlaneSide(mins, maxs, &p), 3);
    EXPECT_EQ(BoxOnPlaneSide2(mins, maxs, &p), 3);
}

TEST(VecMath, ProjectSource)
{
    vec3_t point = {10, 20, 30};
    // The offsets run along forward, right and up: x is 10 + 2, y is 20 + 8 and z is 30 - 4. The
    // output is also the input point.
    G_ProjectSource(point, (const float[]){8, 2, -4}, (const float[]){0, 1, 0}, (const float[]){1, 0, 0}, point);
    ExpectVec(point, 12, 28, 26);
}

TEST(VecMath, RotatingStaticResults)
{
    // A result stays intact through the next seven calls, so up to eight can be in use at once.
    float* first = tv(1, 2, 3);
    for (int i = 0; i < 7; i++)
        EXPECT_NE(tv(0, 0, 0), first);
    ExpectVec(first, 1, 2, 3, 0);
    EXPECT_EQ(tv(4, 5, 6), first) << "the ninth call reuses the first vector";

    // Components are cut toward zero, so -2.9 prints as -2.
    char* s1 = vtos((const float[]){1.9f, -2.9f, 300});
    EXPECT_STREQ(s1, "(1 -2 300)");
    for (int i = 0; i < 7; i++)
        EXPECT_NE(vtos((const float[]){0, 0, 0}), s1);
    EXPECT_STREQ(s1, "(1 -2 300)");
    EXPECT_EQ(vtos((const float[]){7, 7, 7}), s1);
    EXPECT_STREQ(s1, "(7 7 7)");
    // Printed in full, three such numbers would need 37 characters, more than the 31 allowed here.
    const float big = -3e9f;
    char* s = vtos((const float[]){big, big, big});
    EXPECT_LT(strlen(s), 32u) << "huge values are cut to the buffer";
}

} // namespace
