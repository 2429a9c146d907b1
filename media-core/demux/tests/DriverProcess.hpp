// Runs qx_demux_driver as a child process (argument vector, no shell) with
// extra environment variables, and parses its one result line.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace qxtest {

struct DriverLine {
    bool ran = false;
    std::map<std::string, std::string> fields;  // "open" -> "-1414092869" ...
    long long number(const std::string& key) const;
    std::string text(const std::string& key) const;
};

DriverLine runDriver(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);

}  // namespace qxtest
