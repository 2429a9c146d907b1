// How the pictures of player windows reach the screen, chosen once per run by
// what the platform offers:
//   windowSurface  the GPU draws each picture into the window's own surface
//                  (Qt's xcb platform: an EGL window surface on the player
//                  view's native child window); nothing passes through memory.
//   readback       the GPU layer reads each picture back and the view paints
//                  it with Qt (the offscreen platform, headless runs, other
//                  platforms, or QX_PRESENT=readback).
// One debug line says which, the first time a view asks.
//
// Main thread only.
#pragma once

enum class WindowPresentationPath { windowSurface, readback };

// After the application object exists and before the GPU device is first
// made: on X11 the device is asked to open its display on the same server.
void prepareWindowPresentation();

// The path this run uses; makes the GPU device if it does not exist yet.
WindowPresentationPath windowPresentationPath();
