#include <cstdio>

int main() {
    std::fputs("BrimloPlayerQuickLook: previews are not available yet in this build.\n", stderr);
    return 2;
}
