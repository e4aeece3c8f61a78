#pragma once
// The machine's name as the user knows it.
#include <cstddef>

namespace Vantrell::Platform {

// Copies the machine's host name into the buffer (size counts the terminator; the text is
// cut to fit). False, with the buffer empty, when the system gives no name.
bool GetMachineName(char* buffer, size_t size);

} // namespace Vantrell::Platform
