// Launch-time service of the engine's video output.
#pragma once

// Called by the application first thing at program start: creates the shared
// GPU device (and the colour space of the standard layer) once, on a global
// user-initiated queue, so the first renderer starts without that cost.
// Returns at once.
void QXPrewarmMetalDevice();
