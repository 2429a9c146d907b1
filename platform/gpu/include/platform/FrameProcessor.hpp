// The frame-rate-conversion processor: a session per frame size that makes
// the picture between two half-float RGBA frames ('RGhA') at a given phase,
// written into a destination buffer of the same size.
//
// FrameProcessor::create gives ours: motion-compensated midpoints in compute
// shaders on the shared GPU device (share/FrameRateConversion.glsl). Its
// method: a luma pyramid of both frames (full, half and quarter size); block
// motion search on 8 x 8 blocks anchored at the output time, wide at the
// quarter level and refined from the coarser level's vectors and their
// neighbours above it, so every block, and through bilinear interpolation of
// the block vectors every output pixel, has a vector; the vector field
// smoothed by a vector median of neighbouring blocks; both frames warped to
// the output time along the vectors and blended by each side's local match
// error. Each side is judged by the field anchored at its own frame: where
// one side is occluded the side whose content moves with the vector wins,
// and where neither matches the output falls back to the plain blend.
//
// A test may install a factory (setFactoryForTesting) so that the engine
// around the processor gets a scripted one (FakeFrameProcessor).
//
// Threads: a processor is driven by one owner at a time (start, process,
// end from any thread, not concurrently with each other); the completion of
// each process call runs exactly once, on whichever thread finished it (the
// caller's own for a refusal, else the GPU handler thread).
#pragma once

#include "platform/Error.hpp"
#include "platform/MediaTime.hpp"
#include "platform/PixelBuffer.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

inline constexpr const char* kFrameProcessorErrorDomain = "dev.brimloplayer.FrameProcessor";

enum class FrameProcessorError : std::int64_t {
    Unsupported = 1,        // the device lacks compute shaders with half-float images
    InvalidParameters = 2,  // buffers missing, of another size or format, phases not one in [0, 1]
    SessionNotStarted = 3,  // process before start or after end
    ProcessingFailed = 4,   // the GPU work did not complete
    ScriptedFailure = 5,    // a fake processor's scripted failure
};

struct FrameRateConversionConfiguration {
    // Frame sides accepted, in pixels.
    static constexpr int kMinSide = 16;
    static constexpr int kMaxSide = 8192;

    int frameWidth = 0;
    int frameHeight = 0;
    bool usePrecomputedFlow = false;
    int qualityPrioritization = 1;  // 1 normal, 2 quality
    int revision = 1;

    // Null for a size outside the limits, precomputed flow (none is offered)
    // or an unknown revision.
    static std::optional<FrameRateConversionConfiguration> make(int frameWidth, int frameHeight,
                                                                bool usePrecomputedFlow, int qualityPrioritization,
                                                                int revision);
    // The shared GPU device runs compute shaders with half-float images, on
    // a GPU: a software rasterizer takes seconds a pair on the thread every
    // picture is drawn on, so conversion is not offered there unless
    // BRIMLO_FRC_SOFTWARE_RENDERER=1 (tests and benchmarks of the engine).
    static bool isSupported();
    // Whether conversion is offered on the driver's renderer string.
    static bool runsOnRenderer(const std::string& renderer);
};

struct FrameProcessorFrame {
    PixelBufferRef buffer;
    MediaTime presentationTimeStamp;
};

enum class FrameRateConversionSubmissionMode { Random = 1, Sequential = 2, SequentialReferencesUnchanged = 3 };

struct FrameRateConversionParameters {
    FrameProcessorFrame sourceFrame;
    FrameProcessorFrame nextFrame;
    // One output time per destination, as a fraction of the way from the
    // source frame to the next.
    std::vector<float> interpolationPhase;
    FrameRateConversionSubmissionMode submissionMode = FrameRateConversionSubmissionMode::Random;
    std::vector<FrameProcessorFrame> destinationFrames;
};

class FrameProcessor {
public:
    // error null: the destination holds the picture.
    using Completion = std::function<void(const FrameRateConversionParameters& parameters, const Error* error)>;
    using Factory = std::function<std::shared_ptr<FrameProcessor>()>;

    // Ours, or the test factory's product while one is installed.
    static std::shared_ptr<FrameProcessor> create();
    // Empty: back to ours.
    static void setFactoryForTesting(Factory factory);

    virtual ~FrameProcessor() = default;
    virtual bool startSession(const FrameRateConversionConfiguration& configuration, Error* error) = 0;
    virtual void processWithParameters(const FrameRateConversionParameters& parameters, Completion completion) = 0;
    virtual void endSession() = 0;
    // Whether it reads and writes the frames' pixels as GPU textures only (so
    // they may live on the device: GpuResidentPlanes.hpp); a processor that
    // reads their memory says no.
    virtual bool worksOnTextures() const { return true; }

protected:
    // The parameters fit a session of this configuration: both frames and the
    // one destination are 'RGhA' buffers of its size, one phase in [0, 1].
    static bool validParameters(const FrameRateConversionConfiguration& configuration,
                                const FrameRateConversionParameters& parameters);
};

Error frameProcessorError(FrameProcessorError code, std::string description);

}  // namespace platform
