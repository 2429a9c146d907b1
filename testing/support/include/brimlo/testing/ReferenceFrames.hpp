// Reference pictures for tests that check what the player showed: a clip's
// frames decoded by libavcodec and converted by libswscale alone, PNG files
// and bytes read back as RGB, and the frame nearest to a picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace brimlo::testing {

struct RgbImage {
    int width = 0, height = 0;
    std::vector<std::uint8_t> pixels;  // RGB rows
};

std::optional<RgbImage> decodePNG(const std::vector<std::uint8_t>& bytes);
std::optional<RgbImage> readPNG(const std::filesystem::path& path);

// Every frame of the clip's best video stream, in presentation order; empty
// when the clip cannot be opened or decoded.
std::vector<RgbImage> decodeEveryFrame(const std::string& path);

// The mean absolute difference per byte; infinity when the sizes differ.
double meanDifference(const RgbImage& a, const RgbImage& b);

// The frame nearest to a picture, and how far the runner-up is.
struct FrameMatch {
    std::size_t index = 0;
    double best = std::numeric_limits<double>::infinity(), second = std::numeric_limits<double>::infinity();
};
FrameMatch closestFrame(const RgbImage& shot, const std::vector<RgbImage>& frames);

}  // namespace brimlo::testing
