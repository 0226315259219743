// Vector, matrix, bounding box and angle helpers.
#pragma once
#include <cstdint>

// An array type, so as a parameter it is a pointer: functions write straight into the caller's
// vector, and sizeof inside them gives the pointer's size.
typedef float vec3_t[3];

// The plane holds the points p whose dot product with normal equals dist; larger products lie in
// front.
struct cplane_t {
    vec3_t normal;
    float dist;
    // Below 3 it is also the index of the one coordinate BoxOnPlaneSide compares with dist,
    // without reading normal, so the normal must then be the positive unit axis.
    uint8_t type;     // 0..2 axial, larger for any other
    // Derived from normal, so it has to be updated whenever normal changes: (1,-1,-1) gives 6.
    uint8_t signbits; // bit i set when normal[i] < 0
    uint8_t pad[2];
};

float _DotProduct(const vec3_t a, const vec3_t b);
void _VectorSubtract(const vec3_t a, const vec3_t b, vec3_t out);
void _VectorAdd(const vec3_t a, const vec3_t b, vec3_t out);
void _VectorCopy(const vec3_t in, vec3_t out);
void VectorScale(const vec3_t in, float scale, vec3_t out);
void VectorMA(const vec3_t a, float scale, const vec3_t b, vec3_t out);
void VectorInverse(vec3_t v);
float VectorLength(const vec3_t v);
float VectorNormalize(vec3_t v);
float VectorNormalize2(const vec3_t in, vec3_t out);
void CrossProduct(const vec3_t a, const vec3_t b, vec3_t out);
float Q_fabs(float f);
int Q_log2(int n);
void ClearBounds(vec3_t mins, vec3_t maxs);
void AddPointToBounds(const vec3_t v, vec3_t mins, vec3_t maxs);
void ProjectPointOnPlane(vec3_t out, const vec3_t p, const vec3_t normal);
void PerpendicularVector(vec3_t out, const vec3_t src);
void RotatePointAroundVector(vec3_t out, const vec3_t dir, const vec3_t point, float degrees);
void R_ConcatRotations(const float a[3][3], const float b[3][3], float out[3][3]);
void R_ConcatTransforms(const float a[3][4], const float b[3][4], float out[3][4]);
void AngleVectors(const vec3_t angles, vec3_t forward, vec3_t right, vec3_t up);
float LerpAngle(float from, float to, float fraction);
float anglemod(float a);
int BoxOnPlaneSide(const vec3_t mins, const vec3_t maxs, const cplane_t* plane);
int BoxOnPlaneSide2(const vec3_t mins, const vec3_t maxs, const cplane_t* plane);
void G_ProjectSource(const vec3_t point, const vec3_t distance, const vec3_t forward, const vec3_t right, vec3_t out);
float vectoyaw(const vec3_t v);
void vectoangles(const vec3_t v, vec3_t angles);
float* tv(float x, float y, float z);
char* vtos(const vec3_t v);
