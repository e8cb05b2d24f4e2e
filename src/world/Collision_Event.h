// The collision event pass: once per step, raises event (4, other's object)
// for every overlapping pair where either object has a collision event with
// the other's, and puts solid pairs back to their previous places.
//
// Invariants:
// - each pair is found once per pass: an instance that already queried the
//   tree in this pass (its m_collisionStep equals the stamp) is skipped by
//   later queries;
// - between passes the collision-event list holds the instances that moved,
//   the second members of last pass's pairs and the instances whose precise
//   masks animate;
// - the pair list survives from pass to pass, so steady play allocates
//   nothing.
//
// Main thread only.
#pragma once

#include <cstdint>

class CInstance;

// The stamp of the current pass; only grows.
extern int32_t CollisionStepStamp;

void HandleCollision();
// How many pairs the last pass found (before the exact test).
int32_t Collision_LastPairCount();
// Frees the pair list (game end).
void Collision_FreePairs();
