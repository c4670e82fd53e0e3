#pragma once
// The shared child-process handle and polling of the tests, under the names
// the camera bus tests and benchmarks use.
#include "tests/Support/ChildProcess.h"
#include "tests/Support/WaitFor.h"

namespace mirola::testkit {

using test::ChildProcess;
using test::waitFor;

}  // namespace mirola::testkit
