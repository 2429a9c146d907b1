/*
 * Exercises shader libraries on the way from source text to pipeline state: how compile, link,
 * lookup and role failures are reported, how function constants turn into preprocessor text, and
 * when a compute pipeline comes from a binary cache. The failure tests reuse one error object
 * across calls and check its code and log. The cache test points QX_GPU_CACHE_DIR at a scratch
 * directory and builds the same pipeline repeatedly, dropping the memory cache or overwriting the
 * stored file in between, so its steps depend on their order.
 */
#include "GpuTestSupport.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "platform/Clock.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace platform::gpu;

std::int64_t code(GpuErrorCode c) { return static_cast<std::int64_t>(c); }

TEST(GpuLibrary, CompileErrorsComeBackWithTheLog) {
    auto dev = gputest::device();
    ASSERT_TRUE(dev);
    const char* broken = R"(
#pragma qx_kernel broken_k
#ifdef QX_STAGE_KERNEL
layout(local_size_x = 1) in;
void broken_k() { undeclared_thing = 1; }
#endif
)";
    platform::Error error;
    EXPECT_FALSE(dev->newLibraryWithSource(broken, &error));
    EXPECT_EQ(error.domain, kGpuErrorDomain);
    EXPECT_EQ(error.code, code(GpuErrorCode::CompileFailed));
    EXPECT_NE(error.localizedDescription.find("broken_k"), std::string::npos);
    EXPECT_NE(error.stringInfo(kGpuErrorLogKey).find("undeclared_thing"), std::string::npos)
        << error.stringInfo(kGpuErrorLogKey);

    error = {};
    EXPECT_FALSE(dev->newLibraryWithSource("void f() {}", &error));
    EXPECT_EQ(error.code, code(GpuErrorCode::InvalidArgument));
}

TEST(GpuLibrary, LinkErrorsAndMissingFunctionsAreReported) {
    auto dev = gputest::device();
    ASSERT_TRUE(dev);
    // The fragment stage reads an input the vertex stage never writes.
    const char* mismatched = R"(
#pragma qx_vertex v
#pragma qx_fragment f
#ifdef QX_STAGE_VERTEX
void v() { gl_Position = vec4(0.0); }
#endif
#ifdef QX_STAGE_FRAGMENT
layout(location = 0) flat in uvec4 never_written;
layout(location = 0) out vec4 color;
void f() { color = vec4(never_written); }
#endif
)";
    platform::Error error;
    auto library = dev->newLibraryWithSource(mismatched, &error);
    // Each stage compiles by itself, so the mismatch does not show until a pipeline links the two.
    ASSERT_TRUE(library) << error.stringInfo(kGpuErrorLogKey);
    // The names come back sorted, although the source declares v first.
    EXPECT_EQ(library->functionNames(), (std::vector<std::string>{"f", "v"}));
    EXPECT_FALSE(library->newFunction("missing", &error));
    EXPECT_EQ(error.code, code(GpuErrorCode::NotFound));

    RenderPipelineDescriptor pd;
    pd.vertexFunction = library->newFunction("v");
    pd.fragmentFunction = library->newFunction("f");
    error = {};
    EXPECT_FALSE(dev->newRenderPipelineState(pd, &error));
    EXPECT_EQ(error.code, code(GpuErrorCode::LinkFailed));
    EXPECT_FALSE(error.stringInfo(kGpuErrorLogKey).empty());

    // Stages in the wrong roles are refused before GL sees them.
    std::swap(pd.vertexFunction, pd.fragmentFunction);
    // The error still holds LinkFailed here, so the InvalidArgument below must come from this
    // call.
    EXPECT_FALSE(dev->newRenderPipelineState(pd, &error));
    EXPECT_EQ(error.code, code(GpuErrorCode::InvalidArgument));
    EXPECT_FALSE(dev->newComputePipelineState(library->newFunction("v"), &error));
    EXPECT_EQ(error.code, code(GpuErrorCode::InvalidArgument));

    EXPECT_FALSE(dev->newLibraryWithFile("/nonexistent/Nothing.glsl", &error));
    EXPECT_EQ(error.code, code(GpuErrorCode::NotFound));
}

TEST(GpuLibrary, ConstantsBecomeDefines) {
    FunctionConstantValues c;
    c.setConstant("A", true);
    c.setConstant("B", 7);
    c.setConstant("C", 2.0f);
    c.setConstant("D", 0.1f);
    c.setConstant("E", 3u);
    // The text has to keep the GLSL type: 2.0f keeps its ".0" and 3u its suffix, or they would
    // read as plain ints. 0.1f is written with nine significant digits, enough to restore the same
    // float.
    const std::map<std::string, std::string> expected{
        {"A", "1"}, {"B", "7"}, {"C", "2.0"}, {"D", "0.100000001"}, {"E", "3u"}};
    EXPECT_EQ(c.defines(), expected);
}

// A bundle library's programs are compiled once per driver: later pipelines
// come from memory, then from disk; a damaged cache file is compiled over.
TEST(GpuLibrary, BundleProgramsGoThroughTheBinaryCache) {
    auto dev = gputest::device();
    brimlo::testing::ScratchDir scratch;
    // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
    const std::string previous = std::getenv("QX_GPU_CACHE_DIR") ? std::getenv("QX_GPU_CACHE_DIR") : "";
    setenv("QX_GPU_CACHE_DIR", scratch.path().c_str(), 1);
    // A destructor does the restoring because a failed ASSERT or the skip below returns early.
    // Declared after scratch, it runs before scratch is destroyed.
    struct Restore {
        std::string value;
        ~Restore() { setenv("QX_GPU_CACHE_DIR", value.c_str(), 1); }
    } restore{previous};
    ASSERT_TRUE(dev);
    if (dev->programBinaryFormatCount() == 0) GTEST_SKIP() << "the driver offers no program binaries";

    platform::Error error;
    auto library = dev->newDefaultLibrary("GpuCheck", &error);
    ASSERT_TRUE(library) << error.localizedDescription;
    EXPECT_TRUE(library->fromBundle());
    // A constant unique to this run keeps earlier runs' binaries out of it.
    FunctionConstantValues unique;
    unique.setConstant("QX_CACHE_PROBE", static_cast<int>(getpid()));
    // The remainder stays below 1,000,000,000 and so fits an int.
    unique.setConstant("QX_CACHE_RUN", static_cast<int>(platform::clock::uptimeMicros() % 1'000'000'000));
    auto make = [&] {
        auto pipeline = dev->newComputePipelineState(library->newFunction("qx_tint_k", unique), &error);
        EXPECT_TRUE(pipeline) << error.stringInfo(kGpuErrorLogKey);
        return pipeline;
    };
    auto first = make();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->loadedFromBinaryCache());
    EXPECT_TRUE(make()->loadedFromBinaryCache());

    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(scratch.path())) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    // With the memory copy gone, a hit can only come from the file.
    dev->purgeProgramMemoryCacheForTesting();
    EXPECT_TRUE(make()->loadedFromBinaryCache());

    // Damage the stored binary: the program is compiled again and still works.
    {
        std::fstream f(files[0], std::ios::in | std::ios::out | std::ios::binary);
        // Opening with both in and out keeps the old contents. Bytes 40 to 103 are replaced, and
        // the closing brace flushes and closes the file before the rebuild.
        f.seekp(40);
        const std::string junk(64, '\x5a');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    dev->purgeProgramMemoryCacheForTesting();
    auto rebuilt = make();
    ASSERT_TRUE(rebuilt);
    EXPECT_FALSE(rebuilt->loadedFromBinaryCache());

    // Run-time sources are always compiled.
    auto runtime = dev->newLibraryWithSource("#pragma qx_kernel k\n#ifdef QX_STAGE_KERNEL\nlayout(local_size_x=1) in;\nvoid k() {}\n#endif\n");
    ASSERT_TRUE(runtime);
    // Asked twice in a row, since a cache would show itself on the second request.
    EXPECT_FALSE(dev->newComputePipelineState(runtime->newFunction("k"))->loadedFromBinaryCache());
    EXPECT_FALSE(dev->newComputePipelineState(runtime->newFunction("k"))->loadedFromBinaryCache());
}

}  // namespace
