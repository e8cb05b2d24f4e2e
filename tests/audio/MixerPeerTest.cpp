// Distance attenuation against OpenAL Soft as an outside peer: a constant
// mono buffer straight ahead at several distances, for the inverse, linear
// and exponent models, clamped and not. Only the ratio level(d) /
// level(reference distance) is compared: the two panning laws differ.
#include <string>

#include "MixerFixture.h"
#include "peer/SoftPeer.h"

using namespace vxal;

namespace {

struct ModelPair {
    const char* name;
    int32_t ours;
    softpeer::Model peer;
};
const ModelPair kModels[] = {
    {"inverse", AL_INVERSE_DISTANCE, softpeer::Model::Inverse},
    {"inverse clamped", AL_INVERSE_DISTANCE_CLAMPED, softpeer::Model::InverseClamped},
    {"linear", AL_LINEAR_DISTANCE, softpeer::Model::Linear},
    {"linear clamped", AL_LINEAR_DISTANCE_CLAMPED, softpeer::Model::LinearClamped},
    {"exponent", AL_EXPONENT_DISTANCE, softpeer::Model::Exponent},
    {"exponent clamped", AL_EXPONENT_DISTANCE_CLAMPED, softpeer::Model::ExponentClamped},
};

} // namespace

TEST_F(MixerTest, AttenuationMatchesOpenALSoft)
{
    const float ref = 2.0f, max = 20.0f;
    std::vector<float> constant(4096, 0.25f);
    auto ours = [&](int32_t model, float rolloff, float d) {
        Reset();
        uint32_t s = Source(), b = Buffer(AL_FORMAT_MONO_FLOAT32, constant.data(), 4096 * 4, 48000);
        alSourcei(s, AL_BUFFER, int32_t(b));
        alSourcei(s, AL_LOOPING, 1);
        alSourcei(s, AL_SOURCE_ATTENUATION_MODEL, model);
        alSourcef(s, AL_REFERENCE_DISTANCE, ref);
        alSourcef(s, AL_MAX_DISTANCE, max);
        alSourcef(s, AL_ROLLOFF_FACTOR, rolloff);
        alSource3f(s, AL_POSITION, 0.0f, 0.0f, -d);
        alSourcePlay(s);
        std::vector<float> out = MixAndAdvance(800);
        double level = 0;
        for (int k = 400; k < 800; ++k)
            level += double(out[k * 2]) + double(out[k * 2 + 1]);
        return level / 400;
    };
    for (const ModelPair& m : kModels) {
        for (float rolloff : {1.0f, 0.6f}) {
            const double oursRef = ours(m.ours, rolloff, ref);
            const double peerRef = softpeer::ConstantLevel(m.peer, ref, max, rolloff, ref);
            ASSERT_GT(oursRef, 0.0);
            ASSERT_GT(peerRef, 0.0);
            for (float d : {1.0f, 3.5f, 8.0f, 15.0f, 19.5f, 30.0f}) {
                // Beyond the maximum distance the unclamped linear model here
                // holds the distance at the maximum (silence at rolloff 1, as
                // the interface's own definition has it); the peer goes on
                // falling, so only the clamped form is compared there.
                if (m.ours == AL_LINEAR_DISTANCE && d > max)
                    continue;
                SCOPED_TRACE(std::string(m.name) + " rolloff " + std::to_string(rolloff) + " at " +
                             std::to_string(d));
                const double a = ours(m.ours, rolloff, d) / oursRef;
                const double b = softpeer::ConstantLevel(m.peer, ref, max, rolloff, d) / peerRef;
                EXPECT_NEAR(a, b, 1e-4);
            }
        }
    }
}
