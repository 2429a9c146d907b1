#include "BrimloPlayerZovudArod/QXScreenshotFile.hpp"

#include "BrimloPlayerZovudArod/QXScreenshotPNG.hpp"

#include "platform/DispatchQueue.hpp"
#include "platform/ReplaceFile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

namespace {

// The highest number tried for a free name.
constexpr int kMaxUniqueSuffix = 999;

// Creates the first free name of path, path_2.ext ... path_999.ext, and
// returns its open descriptor; none when every name is taken or creating
// fails otherwise.
std::optional<std::pair<int, std::string>> createUnique(const std::string& path) {
    const std::filesystem::path p(path);
    const std::string extension = p.extension().string();  // with its dot, or empty
    const std::string stem = (p.parent_path() / p.stem()).string();
    for (int n = 1; n <= kMaxUniqueSuffix; ++n) {
        const std::string candidate = n == 1 ? path : stem + "_" + std::to_string(n) + extension;
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) return std::make_pair(fd, candidate);
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

bool writeAll(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

QXScreenshotFileResult QXWriteScreenshotFile(const QXPlayerCore::PresentedPicture& picture, const std::string& path,
                                             bool uniquify) {
    QXScreenshotFileResult result{false, path};
    if (!picture.buffer || path.empty()) return result;
    // Encoded first: a picture that cannot be encoded touches no file.
    const std::optional<std::vector<std::uint8_t>> png = QXScreenshotPNG(picture);
    if (!png) return result;
    if (!uniquify) {
        // Replaced, never written through: a link or file standing at the
        // path (a shared temporary folder) is not followed into.
        result.ok = platform::replaceFileContents(path, *png) == 0;
        return result;
    }
    auto created = createUnique(path);
    if (!created) return result;
    const int fd = created->first;
    result.path = created->second;
    bool ok = writeAll(fd, *png);
    if (::close(fd) != 0) ok = false;
    // A name taken for this picture is never left behind empty.
    if (!ok) ::unlink(result.path.c_str());
    result.ok = ok;
    return result;
}

void QXCaptureScreenshotToPath(const QXPlayerCore& core, const std::string& path, bool uniquify,
                               std::function<void(bool ok, const std::string& path)> completion) {
    QXPlayerCore::PresentedPicture picture = core.lastPresentedPicture();
    if (!picture.buffer) {
        if (completion) completion(false, path);
        return;
    }
    // The picture is held until the work is done; a newer one may be presented meanwhile.
    platform::globalQueue(platform::Qos::utility)
        ->async([picture = std::move(picture), path, uniquify, completion = std::move(completion)] {
            const QXScreenshotFileResult result = QXWriteScreenshotFile(picture, path, uniquify);
            platform::mainQueue()->async([result, completion] {
                if (completion) completion(result.ok, result.path);
            });
        });
}
