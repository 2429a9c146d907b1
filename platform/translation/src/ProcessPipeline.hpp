// Runs programs as one pipeline, each started from its argument vector
// (posix_spawnp, no shell), standard error discarded: input is written to the
// first program, the last program's output is returned. Every 100 ms the
// cancel test is asked; when it answers true the programs are killed and
// reaped and the run answers none.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::translation {

struct PipelineResult {
    std::string output;
    bool succeeded = false;  // every program exited with status 0
};

std::optional<PipelineResult> runPipeline(const std::vector<std::vector<std::string>>& stages, const std::string& input,
                                          const std::function<bool()>& cancelled);

}  // namespace platform::translation
