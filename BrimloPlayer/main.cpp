#include "platform/Log.hpp"

#include <cstdio>

int main() {
    platform::log::redirectStderrFromEnvironment();
    std::fputs("BrimloPlayer: the application cannot play files yet in this build.\n", stderr);
    return 2;
}
