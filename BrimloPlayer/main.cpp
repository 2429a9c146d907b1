#include <cstdio>

int main() {
    std::fputs("BrimloPlayer: the application cannot play files yet in this build.\n", stderr);
    return 2;
}
