// Overflows a signed integer, which UndefinedBehaviorSanitizer reports.
#include <climits>
#include <cstdio>

int main(int argc, char**) {
    int sum = INT_MAX;
    sum += argc;
    std::printf("%d\n", sum);
    return 0;
}
