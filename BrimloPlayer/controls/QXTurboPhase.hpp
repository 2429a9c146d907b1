// The play button's part in turbo: charging while the turbo key is held before
// the speed-up engages, active while it runs.
#pragma once

enum class QXTurboPhase { idle, charging, active };
