// OpenGL 4.5 core entry points, linked through the vendor-neutral libOpenGL.
// Included only by sources that run on the device thread (or its build thread).
#pragma once

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>
