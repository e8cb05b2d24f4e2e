// The physics body of an instance: built from its object's physics settings
// and the instance's scales through a temporary fixture, bound to the room's
// physics world (which makes the body on the first bind). A mirrored
// instance adds its outline in reverse so the winding stays the same.

#include <cmath>
#include <cstdio>

#include "foundation/Support_Console.h"
#include "script/Code_Error.h"
#include "world/Instance_Class.h"
#include "world/Motion_Seams.h"
#include "world/Object_Class.h"

void CInstance::CreatePhysicsBody(void* room)
{
    CGameObject* object = m_pObject;
    float f = 0;
    if (object == nullptr || !object->m_usesPhysics || WorldSprites_Find(i_spriteindex) == nullptr ||
        room == nullptr || !Physics_RoomWorld(room, &f))
        return;
    const int32_t n = object->m_pointCount;
    const float* points = object->m_pShapePoints;
    if (n <= 0 || points == nullptr) {
        g_pConsole->Output("Physics data with no vertices found, ignoring\n");
        return;
    }
    const char* name = object->m_pName != nullptr ? object->m_pName : "";
    const float xs = i_imagescalex, ys = i_imagescaley;
    float ox = 0, oy = 0;
    if (object->m_shape == 0) {
        // Checked before the fixture exists, so an error leaves nothing behind.
        if (n < 2) {
            char text[512];
            snprintf(text, sizeof text, "Corrupt shape data for %s\n", name);
            RaiseRuntimeErrorText(text);
            return;
        }
        if (!(std::fabs(xs - ys) < 0.0001f)) {
            RaiseRuntimeError("Image scale for physics object using circle collision should not vary across axes: %s\n",
                              name);
            return;
        }
    }
    const int32_t fixture = Physics_FixtureCreate();
    switch (object->m_shape) {
    case 1:
    case 2: {
        Physics_SetPolygonShape(fixture);
        const bool mirrored = xs * ys < 0;
        for (int32_t k = 0; k < n; ++k) {
            const int32_t i = mirrored ? n - 1 - k : k;
            Physics_AddPoint(fixture, points[2 * i] * f * xs, points[2 * i + 1] * f * ys);
        }
        break;
    }
    case 0:
        ox = -(xs * points[0]);
        oy = -(xs * points[1]);
        Physics_SetCircleShape(fixture, f * points[2] * xs);
        break;
    default:
        break;
    }
    PhysicsHooksT::Settings settings;
    settings.linearDamping = object->m_linearDamping;
    settings.angularDamping = object->m_angularDamping;
    settings.sensor = object->m_sensor != 0;
    settings.groupIndex = static_cast<int16_t>(object->m_collisionGroup & 0xFFFF);
    settings.density = object->m_density;
    settings.restitution = object->m_restitution;
    settings.friction = object->m_friction;
    settings.awake = object->m_awake != 0;
    settings.kinematic = object->m_kinematic != 0;
    Physics_SetSettings(fixture, settings);
    Physics_BindFixture(room, fixture, this, 1, ox, oy);
    Physics_FixtureDelete(fixture);
}

void CInstance::RecreatePhysicsBody(void* room)
{
    if (m_pPhysicsBody != nullptr) {
        Physics_DestroyBody(room, this);
        m_pPhysicsBody = nullptr;
    }
    if (m_pObject != nullptr && m_pObject->m_usesPhysics)
        CreatePhysicsBody(room);
}
