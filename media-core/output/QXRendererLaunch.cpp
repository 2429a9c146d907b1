// The exported launch warm-up of the video output.
#include "BrimloPlayerZovudArod/QXRendererLaunch.hpp"

#include "output/QXMetalRenderer.hpp"

void QXPrewarmMetalDevice() { qx::QXPrewarmMetalDevice(); }
