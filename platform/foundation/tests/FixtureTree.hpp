// A throw-away folder of small files standing in for /proc, /sys or /etc.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

namespace foundationtest {

class FixtureTree {
public:
    explicit FixtureTree(const std::string& name) {
        static std::atomic<int> serial{0};
        root_ = std::filesystem::temp_directory_path() /
                (name + "-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
    }
    ~FixtureTree() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    FixtureTree(const FixtureTree&) = delete;
    FixtureTree& operator=(const FixtureTree&) = delete;

    // Writes text to root/relative, making its folders.
    std::string write(const std::string& relative, const std::string& text) const {
        const auto path = root_ / relative;
        std::filesystem::create_directories(path.parent_path());
        const auto temp = path.string() + ".tmp";
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out << text;
        }
        std::filesystem::rename(temp, path);  // readers never see half a file
        return path.string();
    }
    std::string path(const std::string& relative = {}) const { return (root_ / relative).string(); }

private:
    std::filesystem::path root_;
};

}  // namespace foundationtest
