// Whether the motion controls are offered (frame interpolation menu item,
// keyboard command and action, the motion chip): the engine's full-feature
// answer, asked once per process on first use and then kept.
// Any thread (the first call decides).
#pragma once

bool appFullFeatureTier();
