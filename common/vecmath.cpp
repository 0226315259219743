/*
 * Float vector, matrix, plane and angle math on storage the caller owns. Larger helpers build on
 * the small ones: RotatePointAroundVector gets a basis from PerpendicularVector and CrossProduct
 * and chains matrices with R_ConcatRotations. Angles are in degrees, ordered pitch, yaw, roll, and
 * AngleVectors and vectoangles share the convention that positive pitch looks down. The only state
 * kept between calls is the pair of static result rings in tv and vtos, which have no locking.
 */
#include "common/vecmath.h"

#include <bit>
#include <cmath>
#include <cstdio>

#include "common/block.h" // Q_ftol: float-to-int that stays defined out of range

namespace {

constexpr double kDegToRad = M_PI / 180.0;
constexpr double kRadToDeg = 180.0 / M_PI;

// Dot product of the normal with the box corner chosen per axis: maxs where
// pick_max[i], else mins. Summed in axis order like the plain dot product.
float CornerDot(const vec3_t normal, const vec3_t mins, const vec3_t maxs, const bool pick_max[3])
{
    return normal[0] * (pick_max[0] ? maxs[0] : mins[0]) + normal[1] * (pick_max[1] ? maxs[1] : mins[1]) +
           normal[2] * (pick_max[2] ? maxs[2] : mins[2]);
}

} // namespace

float _DotProduct(const vec3_t a, const vec3_t b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

void _VectorSubtract(const vec3_t a, const vec3_t b, vec3_t out)
{
    out[0] = a[0] - b[0];
    out[1] = a[1] - b[1];
    out[2] = a[2] - b[2];
}

void _VectorAdd(const vec3_t a, const vec3_t b, vec3_t out)
{
    out[0] = a[0] + b[0];
    out[1] = a[1] + b[1];
    out[2] = a[2] + b[2];
}

void _VectorCopy(const vec3_t in, vec3_t out)
{
    out[0] = in[0];
    out[1] = in[1];
    out[2] = in[2];
}

void VectorScale(const vec3_t in, float scale, vec3_t out)
{
    out[0] = in[0] * scale;
    out[1] = in[1] * scale;
    out[2] = in[2] * scale;
}

void VectorMA(const vec3_t a, float scale, const vec3_t b, vec3_t out)
{
    out[0] = a[0] + scale * b[0];
    out[1] = a[1] + scale * b[1];
    out[2] = a[2] + scale * b[2];
}

void VectorInverse(vec3_t v)
{
    // Flipping the sign bit negates without arithmetic, so 0 becomes -0.
    for (int i = 0; i < 3; i++)
        v[i] = std::bit_cast<float>(std::bit_cast<uint32_t>(v[i]) ^ 0x80000000u);
}

float VectorLength(const vec3_t v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

float VectorNormalize(vec3_t v)
{
    float length = VectorLength(v);
    // A zero vector has no direction: it stays as it is and 0 is returned, with no division.
    if (length != 0) {
        float inv = 1 / length;
        v[0] *= inv;
        v[1] *= inv;
        v[2] *= inv;
    }
    return length;
}

float VectorNormalize2(const vec3_t in, vec3_t out)
{
    float length = VectorLength(in);
    // For a zero input out is not written at all, so the returned 0 is the caller's sign that out
    // still holds its old contents.
    if (length != 0) {
        float inv = 1 / length;
        out[0] = in[0] * inv;
        out[1] = in[1] * inv;
        out[2] = in[2] * inv;
    }
    return length;
}

// out must not be a or b: out[0] is stored before a[0] and b[0] are read for the other components.
void CrossProduct(const vec3_t a, const vec3_t b, vec3_t out)
{
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

float Q_fabs(float f) { return std::bit_cast<float>(std::bit_cast<uint32_t>(f) & 0x7FFFFFFFu); }

// Logarithm rounded down, by counting shifts: 10 goes 5, 2, 1 and gives 3. Zero and negative
// numbers skip the loop and give 0.
int Q_log2(int n)
{
    int r = 0;
    while (n > 1) {
        n >>= 1;
        r++;
    }
    return r;
}

// Makes an inside-out box, so that the first point given to AddPointToBounds replaces both
// corners. This relies on coordinates within 99999 of zero.
void ClearBounds(vec3_t mins, vec3_t maxs)
{
    mins[0] = mins[1] = mins[2] = 99999;
    maxs[0] = maxs[1] = maxs[2] = -99999;
}

void AddPointToBounds(const vec3_t v, vec3_t mins, vec3_t maxs)
{
    for (int i = 0; i < 3; i++) {
        if (v[i] < mins[i])
            mins[i] = v[i];
        // Not an else branch: the first point after ClearBounds has to set both the minimum and
        // the maximum.
        if (v[i] > maxs[i])
            maxs[i] = v[i];
    }
}

void ProjectPointOnPlane(vec3_t out, const vec3_t p, const vec3_t normal)
{
    // Dividing by the squared length lets normal have any length but zero. The plane meant here
    // passes through the origin.
    float d = _DotProduct(normal, p) / _DotProduct(normal, normal);
    out[0] = p[0] - d * normal[0];
    out[1] = p[1] - d * normal[1];
    out[2] = p[2] - d * normal[2];
}

void PerpendicularVector(vec3_t out, const vec3_t src)
{
    // Chooses the axis where src is smallest, the one furthest from parallel to it, so that the
    // projection does not shrink to zero. For src (0,0,1) the x axis wins the tie with y and out
    // is (1,0,0). src is expected to be of unit length; if no component is below 1, x is used.
    int pos = 0;
    float smallest = 1.0f;
    for (int i = 0; i < 3; i++) {
        float a = std::fabs(src[i]);
        if (a < smallest) {
            pos = i;
            smallest = a;
        }
    }
    vec3_t axis = {0, 0, 0};
    axis[pos] = 1.0f;
    ProjectPointOnPlane(out, axis, src);
    VectorNormalize(out);
}

// out must be separate from a and b, whose elements are still read after the first ones are
// stored.
void R_ConcatRotations(const float a[3][3], const float b[3][3], float out[3][3])
{
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            out[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
}

// The result applies b first and then a, so b's translation in column 3 is rotated by a before a's
// own is added. out must not overlap the inputs.
void R_ConcatTransforms(const float a[3][4], const float b[3][4], float out[3][4])
{
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++)
            out[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
        out[i][3] = a[i][0] * b[0][3] + a[i][1] * b[1][3] + a[i][2] * b[2][3] + a[i][3];
    }
}

// Moves the point into a basis whose third axis is dir, turns it about that axis and moves it
// back. dir must have unit length, because the transpose im only then is the inverse of m. With
// dir (0,0,1) and 90 degrees, (1,0,0) becomes (0,1,0). out must not be point, which is read again
// for each row.
void RotatePointAroundVector(vec3_t out, const vec3_t dir, const vec3_t point, float degrees)
{
    vec3_t vr, vup;
    const float* vf = dir;
    PerpendicularVector(vr, dir);
    CrossProduct(vr, vf, vup);

    float m[3][3], im[3][3];
    for (int i = 0; i < 3; i++) {
        m[i][0] = vr[i];
        m[i][1] = vup[i];
        m[i][2] = vf[i];
    }
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            im[i][j] = m[j][i];

    double rad = double(degrees) * kDegToRad;
    auto c = float(std::cos(rad));
    auto s = float(std::sin(rad));
    const float zrot[3][3] = {{c, s, 0}, {-s, c, 0}, {0, 0, 1}};

    float tmp[3][3], rot[3][3];
    R_ConcatRotations(m, zrot, tmp);
    R_ConcatRotations(tmp, im, rot);
    for (int i = 0; i < 3; i++)
        out[i] = rot[i][0] * point[0] + rot[i][1] * point[1] + rot[i][2] * point[2];
}

// Each output may be null when it is not wanted. Yaw 90 with no pitch or roll gives forward
// (0,1,0), right (1,0,0) and up (0,0,1), up to rounding.
void AngleVectors(const vec3_t angles, vec3_t forward, vec3_t right, vec3_t up)
{
    auto yaw = float(angles[1] * kDegToRad);
    auto pitch = float(angles[0] * kDegToRad);
    auto roll = float(angles[2] * kDegToRad);
    auto sy = float(std::sin(double(yaw))), cy = float(std::cos(double(yaw)));
    auto sp = float(std::sin(double(pitch))), cp = float(std::cos(double(pitch)));
    auto sr = float(std::sin(double(roll))), cr = float(std::cos(double(roll)));
    if (forward) {
        forward[0] = cp * cy;
        forward[1] = cp * sy;
        forward[2] = -sp;
    }
    if (right) {
        right[0] = -sr * sp * cy + cr * sy;
        right[1] = -sr * sp * sy - cr * cy;
        right[2] = -sr * cp;
    }
    if (up) {
        up[0] = cr * sp * cy + sr * sy;
        up[1] = cr * sp * sy - sr * cy;
        up[2] = cr * cp;
    }
}

// Takes the short way round: from 350 to 10, to becomes 370 and the halfway result is 360. The
// result is not wrapped back into 0..360.
float LerpAngle(float from, float to, float fraction)
{
    if (to - from > 180)
        to -= 360;
    if (to - from < -180)
        to += 360;
    return from + fraction * (to - from);
}

float anglemod(float a)
{
    // Rounds to one of 65536 steps per turn. The mask also wraps negative angles, so -90 comes out
    // as about 270.
    return float((360.0 / 65536) * (Q_ftol(double(a) * (65536 / 360.0)) & 65535));
}

// Signbits above 7 cannot describe a normal; the corners then come from the
// normal's own signs. A box for which no side holds (mins above maxs, or a
// NaN) is reported as touching both sides, so a tree walk never skips it.
int BoxOnPlaneSide(const vec3_t mins, const vec3_t maxs, const cplane_t* plane)
{
    // On an axial plane a single coordinate decides. The result is 1 for in front, 2 for behind
    // and 3 for both; a box whose maxs just reaches dist counts as behind.
    if (plane->type < 3) {
        if (plane->dist <= mins[plane->type])
            return 1;
        if (plane->dist >= maxs[plane->type])
            return 2;
        return 3;
    }
    bool far_max[3], near_max[3];
    for (int i = 0; i < 3; i++) {
        // The far corner lies furthest along the normal, the near one opposite. For signs (+,-,+)
        // the far corner takes maxs, mins, maxs.
        bool negative = plane->signbits <= 7 ? (plane->signbits >> i) & 1 : plane->normal[i] < 0;
        far_max[i] = !negative;
        near_max[i] = negative;
    }
    // With normal (0.6,0.8,0), dist 5 and a box from 0 to 10 on each axis, d1 is 14 and d2 is 0,
    // so both bits are set.
    float d1 = CornerDot(plane->normal, mins, maxs, far_max);
    float d2 = CornerDot(plane->normal, mins, maxs, near_max);
    int sides = 0;
    if (d1 >= plane->dist)
        sides = 1;
    if (d2 < plane->dist)
        sides |= 2;
    return sides ? sides : 3;
}

// Uses only normal and dist, so type and signbits need not be filled in. On an axial plane that
// maxs just touches it gives 3 for a box with some depth, where BoxOnPlaneSide gives 2.
int BoxOnPlaneSide2(const vec3_t mins, const vec3_t maxs, const cplane_t* plane)
{
    bool far_max[3], near_max[3];
    for (int i = 0; i < 3; i++) {
        far_max[i] = !(plane->normal[i] < 0);
        near_max[i] = plane->normal[i] < 0;
    }
    float d1 = CornerDot(plane->normal, mins, maxs, far_max);
    float d2 = CornerDot(plane->normal, mins, maxs, near_max);
    int sides = 0;
    if (d1 - plane->dist >= 0)
        sides = 1;
    if (plane->dist > d2)
        sides |= 2;
    return sides ? sides : 3;
}

void G_ProjectSource(const vec3_t point, const vec3_t distance, const vec3_t forward, const vec3_t right, vec3_t out)
{
    // Built in a local so that out may be one of the inputs. The third distance is added along
    // world z, not along a tilted up vector.
    vec3_t r;
    for (int i = 0; i < 3; i++)
        r[i] = point[i] + forward[i] * distance[0] + right[i] * distance[1];
    r[2] += distance[2];
    _VectorCopy(r, out);
}

float vectoyaw(const vec3_t v)
{
    // A vector straight along negative y gives -90 here, while vectoangles reports 270 for it.
    if (v[0] == 0) {
        if (v[1] > 0)
            return 90;
        if (v[1] < 0)
            return -90;
        return 0;
    }
    int yaw = Q_ftol(std::atan2(double(v[1]), double(v[0])) * kRadToDeg);
    if (yaw < 0)
        yaw += 360;
    return float(yaw);
}

void vectoangles(const vec3_t v, vec3_t angles)
{
    int yaw, pitch;
    if (v[0] == 0 && v[1] == 0) {
        yaw = 0;
        // A vertical vector has no heading, so yaw is 0. A zero vector also lands here and gets
        // 270.
        pitch = v[2] > 0 ? 90 : 270;
    } else {
        if (v[0] != 0)
            yaw = Q_ftol(std::atan2(double(v[1]), double(v[0])) * kRadToDeg);
        else
            yaw = v[1] > 0 ? 90 : -90;
        if (yaw < 0)
            yaw += 360;
        float forward = std::sqrt(v[0] * v[0] + v[1] * v[1]);
        pitch = Q_ftol(std::atan2(double(v[2]), double(forward)) * kRadToDeg);
        if (pitch < 0)
            pitch += 360;
    }
    // The sign is turned to match AngleVectors: straight down has pitch 270, stored as -270, whose
    // forward vector again points down.
    angles[0] = float(-pitch);
    angles[1] = float(yaw);
    angles[2] = 0;
}

// The result lives in a ring of eight, so one expression can use several; the eighth call after
// this one overwrites it.
float* tv(float x, float y, float z)
{
    static float vecs[8][3];
    static int index;
    float* v = vecs[index];
    index = (index + 1) & 7;
    v[0] = x;
    v[1] = y;
    v[2] = z;
    return v;
}

// Uses a ring of eight buffers like tv. snprintf cuts any text beyond 31 characters.
char* vtos(const vec3_t v)
{
    static char bufs[8][32];
    static int index;
    char* s = bufs[index];
    index = (index + 1) & 7;
    snprintf(s, sizeof bufs[0], "(%i %i %i)", Q_ftol(v[0]), Q_ftol(v[1]), Q_ftol(v[2]));
    return s;
}
