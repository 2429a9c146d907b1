// Launch-time services of the engine's video decoders.
#pragma once

// Called by the application at launch: once per process, on a background
// queue, opens and closes throw-away H.264 and HEVC decoder sessions so the
// first real open does not pay for loading the decoder. Stops as soon as an
// open begins; returns at once.
void QXPrewarmVideoDecoders();

// Whether a hardware-path decoder session has been created in this process.
bool QXVideoToolboxDriverLoaded();
