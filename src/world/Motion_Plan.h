// Linear and potential-field motion planning: step forms move the calling
// instance one step toward a goal; path forms simulate the steps into a path
// and put the instance back where it was (position and direction), also on
// failure. Obstacles: all instances (object -3 with check-all), all solid
// instances (-3 without), or one object or instance. Single precision.
//
// Main thread only.
#pragma once

#include <cstdint>

class CInstance;

struct PotentialSettingsT {
    float maxRotation = 30;
    float rotationStep = 10;
    float lookAhead = 3;
    bool rotateOnSpot = true;
};
extern PotentialSettingsT PotentialSettings;

// Stores the flag and each number raised to at least 1.
void Motion_PotentialSettings(bool rotateOnSpot, float maxRotation, float rotationStep, float lookAhead);

// Whether the instance would be free at (x, y) for the obstacle choice.
bool Motion_IsFree(CInstance* instance, int32_t object, bool checkAll, float x, float y);
float Motion_PointDirection(float x1, float y1, float x2, float y2);
float Motion_AngleDifference(float direction, float candidate);

bool Motion_LinearStep(CInstance* instance, int32_t object, bool checkAll, float xg, float yg, float step);
bool Motion_LinearPath(CInstance* instance, int32_t path, int32_t object, bool checkAll, float xg, float yg,
                       float step);
bool Motion_PotentialStep(CInstance* instance, int32_t object, bool checkAll, float xg, float yg, float step);
bool Motion_PotentialPath(CInstance* instance, int32_t path, int32_t object, bool checkAll, float xg, float yg,
                          float step, float factor);
