// The one record of calls a fake role, or the fake engine made of the fake
// roles, keeps: one entry per recorded call in the order made, e.g.
// "openMediaAtURL file:///a.mkv". The role fakes share it as a virtual base,
// so the engine made of them keeps a single record across its roles.
// Main thread.
#pragma once

#include <string>
#include <vector>

struct FakeCallLog {
    std::vector<std::string> calls;

    // Calls whose entry starts with prefix.
    int count(const std::string& prefix) const {
        int n = 0;
        for (const auto& call : calls) n += call.rfind(prefix, 0) == 0;
        return n;
    }

protected:
    ~FakeCallLog() = default;
};
