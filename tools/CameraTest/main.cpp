// mirola-camera-test: end-to-end check of a virtual camera with numbered
// test pictures. See cameraTestUsage() for the options.
#include <iostream>
#include <string>
#include <vector>

#include "tools/CameraTest/CameraTestRun.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return mirola::cameraTestMain(args, std::cout, std::cerr);
}
