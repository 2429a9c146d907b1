// qx::ReopenDecisions: the reopens a session asks for of its own file, and
// what the next open of that file then does differently. A video that never
// gave a picture on the hardware path is reopened once, decoding in
// software; a stream whose B-frames lack composition offsets (the broken
// reorder probe, BrokenReorderProbe.hpp, run off the main thread once per
// open) is reopened decoding in software with its frame times restamped one
// frame interval apart. Also the renderer's counts at the session start,
// which tell whether the renderer showed a picture since the open.
//
// Threads: the main thread; every entry checks it
// (platform/MainThreadCheck.hpp). The probe runs on a global queue and
// shares only its run (ReorderProbeRun: cancelled, finished); its verdict
// comes back to the main thread in a hop that reaches this object only while
// the core lives (Links::lifetime) and is dropped when the open generation
// moved (a stop or another open).
//
// Publishes: what an open decides (OpenChoice) to the open's request, which
// hands it to the preparation's record (PreparedOpen::forceSoftware,
// restampFrameTimes), where the session start and its threads read it; the
// reopens themselves through its Host on the main thread.
//
// Reset: each open's request takes the pending decision (decideForOpen); a
// stop cancels the running probe (cancelReorderProbe).
#pragma once

#include "core/threads/BrokenReorderProbe.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qx {

class SessionFacts;

class ReopenDecisions {
public:
    // What the decisions ask of the core that holds them (main thread).
    class Host {
    public:
        // Opens the file again at seconds (from a main-thread hop, not inside the tick).
        virtual void reopenFileAt(const std::string& path, double seconds) = 0;
        // Opens the file again from its start position.
        virtual void reopenFile(const std::string& path) = 0;

    protected:
        ~Host() = default;
    };

    struct Links {
        std::uint32_t logId = 0;
        Host* host = nullptr;
        // The session's facts: the open generation, the open file's path,
        // where playback stands.
        const SessionFacts* facts = nullptr;
        // The core's own lifetime: a posted reopen or verdict reaches this object only while it lives.
        std::weak_ptr<const void> lifetime;
    };

    // What an open of a file does.
    struct OpenChoice {
        bool forceSoftware = false;      // decodes in software (a reopen of this file asked for it)
        bool restampFrameTimes = false;  // restamps its frame times one interval apart (a broken reorder)
    };

    ReopenDecisions() = default;
    ReopenDecisions(const ReopenDecisions&) = delete;
    ReopenDecisions& operator=(const ReopenDecisions&) = delete;
    // Once the core is owned, before any entry is called.
    void bind(Links links) { links_ = std::move(links); }

    // An open's request of path: a reopen asked for this very file decides
    // what it does; any other open starts over. The pending decision is taken.
    OpenChoice decideForOpen(const std::string& path);
    bool sessionForcesSoftware() const;
    bool sessionRestampsFrameTimes() const;

    // --- the software reopen at the end of a video that never showed a picture ---
    // This file was reopened in software already (once per file).
    bool softwareReopenTried() const;
    // Asks the reopen of the open file in software (posted, never from inside
    // the tick); false when no file is open.
    bool reopenInSoftware();

    // --- the broken reorder ---
    // The demux thread suspects B-frames without composition offsets: the
    // probe runs off the main thread, once per open (not for a session that
    // restamps already); a broken verdict reopens the file at the position.
    void brokenReorderSuspected(std::int64_t openGeneration, ReorderProbeInput input);
    // A stop: ends the running probe.
    void cancelReorderProbe();
    // Tests: the last probe started (null: none).
    std::shared_ptr<const ReorderProbeRun> reorderProbeForTesting() const;

    // --- the renderer's counts at the session start, handed over by the completion ---
    void noteRendererBases(std::uint64_t committedFrames, std::uint64_t hardFailures);
    // The renderer committed a picture since the open, or no new hard failure kept it from it.
    bool rendererShowedSinceOpen(std::uint64_t committedFrames, std::uint64_t hardFailures) const;
    // The renderer committed a picture since the open.
    bool rendererCommittedSinceOpen(std::uint64_t committedFrames) const;

private:
    void applyBrokenReorderVerdict(std::int64_t openGeneration, const std::string& path, int declaredDepth);

    Links links_;
    bool softwareReopenTried_ = false;
    // The next open of pendingPath_ decodes in software, and restamps its frame times.
    bool pendingSoftware_ = false;
    bool pendingRestamp_ = false;
    std::string pendingPath_;
    OpenChoice session_;
    // The last probe started; the stop that ends its open cancels it.
    std::shared_ptr<ReorderProbeRun> reorderProbe_;
    std::uint64_t committedBase_ = 0, hardFailBase_ = 0;
};

}  // namespace qx
