// The serial port system calls of the radio link: open and set up, wait, read and write with a
// deadline. Each wait polls in slices of at most 100 ms so a deadline is noticed promptly.
#pragma once

#include <string>

#include "internal/base/bytes.h"
#include "internal/base/context.h"

namespace kestle::mesh::serial {

extern const Error ErrTimedOut;      // "radio USB command timed out; reconnect before issuing another command"
extern const Error ErrDisconnected;  // "radio disconnected"

// Opens the device read-write, non-blocking, close-on-exec, without a controlling terminal, then
// locks it, makes the terminal exclusive and sets it raw at 115200 baud 8N1.
Result<int> Open(const std::string& path);
Error Wait(int fd, short events, TimePoint deadline);
Error WriteAll(int fd, ByteView b, TimePoint deadline);
Error ReadExact(int fd, std::span<uint8_t> out, TimePoint deadline);

}  // namespace kestle::mesh::serial
