// Copying between two stream connections: the SOCKS relay and the gateway both join a connection
// from one side to a connection on the other this way.
#pragma once

#include <cstddef>

#include "internal/base/conn.h"

namespace kestle {

// "short write": a write that moved nothing and reported no error.
extern const Error ErrShortWrite;

// Writes every byte of b, or fails with the first write error (ErrShortWrite for a write that moves
// nothing without an error).
Error WriteAll(Conn& w, ByteView b);

// Copies a to b and b to a, each direction through a buffer of bufferSize bytes and on a task of its
// own, until both directions have ended. A direction whose source ends half-closes its destination,
// so the other direction can still finish; a destination that cannot be half-closed is closed, so
// its peer learns of the end all the same. A failed read or write closes both connections, which
// ends the other direction too.
void CopyBothWays(Conn& a, Conn& b, size_t bufferSize);

}  // namespace kestle
