// A stand-in for the camera extension: runs until it is told to end.
#include <unistd.h>

int main() {
    for (;;) pause();
}
