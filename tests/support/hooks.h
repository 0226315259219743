// Output hooks for test binaries: console text is captured so tests can check
// the exact messages; a fatal error becomes a C++ exception the test can catch.
#pragma once
#include <stdexcept>
#include <string>

struct FatalError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Everything Com_Printf printed since the last ClearOutput().
std::string& TestOutput();
void ClearOutput();
