/*
 * Builds linked OpenGL programs from stage texts and keeps the driver's binaries so that later
 * builds can skip compilation. buildProgram looks in a memory map, then in a file named after a
 * key, and compiles only if neither gives a program the driver accepts; a new binary is then
 * stored in both places. The cache is used only if the device reports a binary format and every
 * stage is cacheable. checkCompiles and buildSourceProgram bypass it. The GL calls need a current
 * context on the calling thread, while the memory map is guarded by its own mutex.
 */
#include "ProgramBuilder.hpp"

#include "DeviceCore.hpp"
#include "Gl.hpp"
#include "platform/Env.hpp"
#include "platform/Log.hpp"
#include "platform/ThreadSafety.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

namespace platform::gpu::detail {
namespace {

// A cached binary larger than this is treated as damaged and ignored.
constexpr std::uint64_t kMaxProgramBinaryBytes = 64ull << 20;
// Changing these bytes makes readCached reject the files written before, which is needed whenever
// the file layout changes.
constexpr char kCacheMagic[8] = {'Q', 'X', 'P', 'B', 'I', 'N', '1', '\0'};

// The format is the token glGetProgramBinary returned with these bytes; glProgramBinary needs the
// same pair back.
struct CachedBinary {
    GLenum format = 0;
    std::vector<char> bytes;
};

GLenum glStage(FunctionType type) {
    switch (type) {
    case FunctionType::Vertex: return GL_VERTEX_SHADER;
    case FunctionType::Fragment: return GL_FRAGMENT_SHADER;
    case FunctionType::Kernel: return GL_COMPUTE_SHADER;
    }
    return 0;
}

// The first argument is the starting state, so different seeds give different hashes of one text.
// Reading bytes as unsigned char stops values above 127 from sign-extending into the upper bits.
std::uint64_t fnv1a(std::uint64_t hash, const std::string& text) {
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// Covers the device key and each stage's type and full text, in order. Constants and the overlay
// define are part of the text, so variants get keys of their own. The separator bytes keep
// neighbouring fields from running together.
std::string cacheKey(const DeviceCore& core, const std::vector<const Function*>& stages) {
    std::string material = core.info().key();
    for (const auto* f : stages) {
        material += '\x1f';
        material += std::to_string(static_cast<int>(f->functionType()));
        material += '\x1f';
        material += f->stageSource();
    }
    // Two differently seeded 64-bit hashes: a 128-bit key.
    char key[40];
    // Two zero-padded halves of 16 digits give 32 characters plus the terminator, which fits in
    // 40.
    std::snprintf(key, sizeof key, "%016llx%016llx",
                  static_cast<unsigned long long>(fnv1a(0xcbf29ce484222325ull, material)),
                  static_cast<unsigned long long>(fnv1a(0x84222325cbf29ce4ull, material + "\x01")));
    return key;
}

// The first variable that is set and not empty wins. An empty result turns off the disk half only;
// the memory map still works.
std::string cacheDirectory() {
    if (auto dir = platform::env::value("QX_GPU_CACHE_DIR"); dir && !dir->empty()) return *dir;
    if (auto xdg = platform::env::value("XDG_CACHE_HOME"); xdg && !xdg->empty())
        return *xdg + "/BrimloPlayer/gpu-programs";
    if (auto home = platform::env::value("HOME"); home && !home->empty())
        return *home + "/.cache/BrimloPlayer/gpu-programs";
    return {};
}

// The in-memory half of the cache, read and written by the build and the
// device thread. Never destroyed, nor its lock: the process's exit handlers
// may run while either thread still finishes a task that reads it.
struct MemoryCache {
    platform::Mutex mutex;
    std::map<std::string, CachedBinary> binaries GUARDED_BY(mutex);
};
MemoryCache& memoryCache() {
    static auto& cache = *new MemoryCache;
    return cache;
}

// A disk hit is also put in the memory map for the next call. The lock is not held during file
// reading, so a slow disk does not block other threads. Use out only when the result is true,
// since a short read can leave it partly filled.
bool readCached(const std::string& key, CachedBinary* out) {
    {
        auto& cache = memoryCache();
        platform::MutexLock lock(cache.mutex);
        auto& memory = cache.binaries;
        if (auto it = memory.find(key); it != memory.end()) {
            *out = it->second;
            return true;
        }
    }
    const auto dir = cacheDirectory();
    if (dir.empty()) return false;
    std::ifstream in(dir + "/" + key + ".bin", std::ios::binary);
    if (!in) return false;
    char magic[8];
    std::uint32_t format = 0;
    std::uint64_t length = 0;
    if (!in.read(magic, 8) || std::memcmp(magic, kCacheMagic, 8) != 0) return false;
    if (!in.read(reinterpret_cast<char*>(&format), sizeof format)) return false;
    if (!in.read(reinterpret_cast<char*>(&length), sizeof length)) return false;
    // The length comes from the file, so it is checked before the resize; a damaged value could
    // otherwise request an enormous allocation.
    if (length == 0 || length > kMaxProgramBinaryBytes) return false;
    out->format = format;
    out->bytes.resize(length);
    if (!in.read(out->bytes.data(), static_cast<std::streamsize>(length))) return false;
    auto& cache = memoryCache();
    platform::MutexLock lock(cache.mutex);
    cache.binaries[key] = *out;
    return true;
}

// Written to a temporary file and renamed, so a reader never sees half a binary.
void writeCached(const std::string& key, const CachedBinary& binary) {
    {
        auto& cache = memoryCache();
        platform::MutexLock lock(cache.mutex);
        cache.binaries[key] = binary;
    }
    // The memory entry is already in place, so a failure from here on only means that a later
    // process has to compile again.
    const auto dir = cacheDirectory();
    if (dir.empty()) return;
    std::error_code ec;
    // The error_code overload does not throw; a directory that could not be made shows up as a
    // failed open below.
    std::filesystem::create_directories(dir, ec);
    const std::string path = dir + "/" + key + ".bin";
    const std::string temp = path + ".tmp." + std::to_string(getpid());
    // O_EXCL fails if the temporary file exists. The name carries only the process id, so two
    // threads storing the same key cannot write into one file: the second gives up.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::uint32_t format = binary.format;
    const std::uint64_t length = binary.bytes.size();
    // Same layout as readCached expects: 8 bytes of magic, 4 of format and 8 of length, so the
    // binary starts at offset 20. The numbers are in the host's byte order.
    std::string blob(kCacheMagic, 8);
    blob.append(reinterpret_cast<const char*>(&format), sizeof format);
    blob.append(reinterpret_cast<const char*>(&length), sizeof length);
    blob.append(binary.bytes.data(), binary.bytes.size());
    bool ok = true;
    // write may accept fewer bytes than offered, so each round continues at done; a result of zero
    // or less abandons the file.
    for (std::size_t done = 0; ok && done < blob.size();) {
        const auto n = ::write(fd, blob.data() + done, blob.size() - done);
        if (n <= 0) ok = false;
        else done += static_cast<std::size_t>(n);
    }
    // close comes first in the expression so that the descriptor is released even after a failed
    // write, and its own failure counts as well.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) ::unlink(temp.c_str());
}

std::string shaderLog(GLuint shader) {
    GLint length = 0;
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
    // At least one byte is allocated even if the driver reports no log. The reported length
    // includes the terminator, which the resize below removes.
    std::string log(static_cast<std::size_t>(std::max(length, 1)), '\0');
    glGetShaderInfoLog(shader, length, nullptr, log.data());
    log.resize(std::strlen(log.c_str()));
    return log;
}

std::string programLog(GLuint program) {
    GLint length = 0;
    glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
    std::string log(static_cast<std::size_t>(std::max(length, 1)), '\0');
    glGetProgramInfoLog(program, length, nullptr, log.data());
    log.resize(std::strlen(log.c_str()));
    return log;
}

// Returns a shader the caller must delete, or 0 with the compiler's log attached to the error. The
// log has to be fetched before the shader is deleted.
GLuint compileStage(const Function& function, Error* error) {
    const GLuint shader = glCreateShader(glStage(function.functionType()));
    const char* text = function.stageSource().c_str();
    glShaderSource(shader, 1, &text, nullptr);
    glCompileShader(shader);
    GLint ok = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        auto e = gpuError(GpuErrorCode::CompileFailed, "function \"" + function.name() + "\" did not compile");
        e.userInfo[kGpuErrorLogKey] = shaderLog(shader);
        glDeleteShader(shader);
        platform::fail(error, std::move(e));
        return 0;
    }
    return shader;
}

GLuint compileAndLink(const std::vector<const Function*>& stages, bool retrievable, Error* error) {
    std::vector<GLuint> shaders;
    // Captures the list by reference, so when the second of two stages fails to compile, the first
    // one's shader is still deleted.
    auto cleanup = [&] {
        for (GLuint s : shaders) glDeleteShader(s);
    };
    for (const auto* f : stages) {
        const GLuint s = compileStage(*f, error);
        if (!s) {
            cleanup();
            return 0;
        }
        shaders.push_back(s);
    }
    const GLuint program = glCreateProgram();
    // The hint takes effect at the next link, so it has to be set before glLinkProgram.
    if (retrievable) glProgramParameteri(program, GL_PROGRAM_BINARY_RETRIEVABLE_HINT, GL_TRUE);
    for (GLuint s : shaders) glAttachShader(program, s);
    glLinkProgram(program);
    // A linked program keeps its executable without the shaders. Detaching them lets the deletion
    // in cleanup free them now and not with the program.
    for (GLuint s : shaders) glDetachShader(program, s);
    cleanup();
    GLint ok = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (!ok) {
        auto e = gpuError(GpuErrorCode::LinkFailed, "program did not link");
        e.userInfo[kGpuErrorLogKey] = programLog(program);
        glDeleteProgram(program);
        platform::fail(error, std::move(e));
        return 0;
    }
    return program;
}

}  // namespace

// Files on disk stay, so the next build of the same program can still load its binary from there.
void purgeProgramMemoryCache() {
    auto& cache = memoryCache();
    platform::MutexLock lock(cache.mutex);
    cache.binaries.clear();
}

// Returns 0 on failure and writes the reason, cut to 1023 characters, to log, which must not be
// null. On success log is left as it was.
unsigned buildSourceProgram(const char* vertexSource, const char* fragmentSource, std::string* log) {
    auto compile = [log](GLenum stage, const char* source) -> GLuint {
        const GLuint shader = glCreateShader(stage);
        glShaderSource(shader, 1, &source, nullptr);
        glCompileShader(shader);
        GLint ok = 0;
        glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
        if (ok) return shader;
        char text[1024] = {};
        glGetShaderInfoLog(shader, sizeof text, nullptr, text);
        *log = text;
        glDeleteShader(shader);
        return 0;
    };
    const GLuint vs = compile(GL_VERTEX_SHADER, vertexSource);
    // After a vertex failure the fragment stage is skipped, so the vertex message is not
    // overwritten.
    const GLuint fs = vs ? compile(GL_FRAGMENT_SHADER, fragmentSource) : 0;
    GLuint program = 0;
    if (vs && fs) {
        program = glCreateProgram();
        glAttachShader(program, vs);
        glAttachShader(program, fs);
        glLinkProgram(program);
        GLint ok = 0;
        glGetProgramiv(program, GL_LINK_STATUS, &ok);
        if (!ok) {
            char text[1024] = {};
            glGetProgramInfoLog(program, sizeof text, nullptr, text);
            *log = text;
            glDeleteProgram(program);
            program = 0;
        }
    }
    // Shaders still attached are only marked here; GL frees them together with the program.
    if (vs) glDeleteShader(vs);
    if (fs) glDeleteShader(fs);
    return program;
}

// Compiles the one stage without linking, so a mismatch between stages does not show up here.
bool checkCompiles(const Function& function, Error* error) {
    const GLuint shader = compileStage(function, error);
    if (!shader) return false;
    glDeleteShader(shader);
    return true;
}

// The second field of the result is true when the program came from a cached binary and false when
// it was compiled. On failure the result is default-constructed and error is filled by
// compileAndLink.
ProgramResult buildProgram(const DeviceCore& core, const std::vector<const Function*>& stages, Error* error) {
    bool cacheable = core.info().programBinaryFormats > 0;
    for (const auto* f : stages) cacheable = cacheable && f->cacheable();
    std::string key;
    if (cacheable) {
        key = cacheKey(core, stages);
        CachedBinary cached;
        if (readCached(key, &cached)) {
            const GLuint program = glCreateProgram();
            glProgramBinary(program, cached.format, cached.bytes.data(), static_cast<GLsizei>(cached.bytes.size()));
            GLint ok = GL_FALSE;
            // glProgramBinary reports acceptance through the link status, just as a normal link
            // does.
            glGetProgramiv(program, GL_LINK_STATUS, &ok);
            if (ok) return {program, true};
            // A stale or damaged binary (a driver update the key missed): rebuild.
            glDeleteProgram(program);
            {
                auto& cache = memoryCache();
                platform::MutexLock lock(cache.mutex);
                // Drops only the memory copy; the file is replaced by writeCached once the
                // compilation below yields a new binary.
                cache.binaries.erase(key);
            }
            platform::log::debug("[GPU] cached program %s refused by the driver; compiling", key.c_str());
        }
    }
    const GLuint program = compileAndLink(stages, cacheable, error);
    if (!program) return {};
    if (cacheable) {
        GLint length = 0;
        glGetProgramiv(program, GL_PROGRAM_BINARY_LENGTH, &length);
        // Zero means the driver offers no binary. The upper bound matches readCached, which would
        // refuse a larger file anyway.
        if (length > 0 && static_cast<std::uint64_t>(length) <= kMaxProgramBinaryBytes) {
            CachedBinary binary;
            binary.bytes.resize(static_cast<std::size_t>(length));
            GLsizei written = 0;
            glGetProgramBinary(program, length, &written, &binary.format, binary.bytes.data());
            if (written > 0) {
                // The driver may write less than it announced, so the unused tail is cut before
                // storing.
                binary.bytes.resize(static_cast<std::size_t>(written));
                writeCached(key, binary);
            }
        }
    }
    return {program, false};
}

}  // namespace platform::gpu::detail
