// Test entry: sets the folder's environment (MIROLA_TEST_ENV, "A=1;B=2")
// before any test or test listing runs, then hands over to GoogleTest.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#ifndef MIROLA_TEST_ENV
#define MIROLA_TEST_ENV ""
#endif

int main(int argc, char** argv) {
    std::string env = MIROLA_TEST_ENV;
    size_t start = 0;
    while (start < env.size()) {
        size_t end = env.find(';', start);
        if (end == std::string::npos) end = env.size();
        std::string item = env.substr(start, end - start);
        size_t eq = item.find('=');
        if (eq != std::string::npos && eq > 0) {
            setenv(item.substr(0, eq).c_str(), item.substr(eq + 1).c_str(), 1);
        }
        start = end + 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
