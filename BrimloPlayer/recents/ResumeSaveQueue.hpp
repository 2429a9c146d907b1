// The serial queue on which the player windows and the application shell run
// every write of resume positions and recent plays, so writes for one file
// never overtake each other. Created once, on first use; lives for the process.
// Any thread.
#pragma once

#include "platform/DispatchQueue.hpp"

// Label "dev.brimloplayer.resume-save", utility class.
const platform::QueuePtr& resumeSaveQueue();
