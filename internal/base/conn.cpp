#include "internal/base/conn.h"

namespace kestle {

const Error ErrTimeout("i/o timeout");
const Error ErrNetClosed("use of closed network connection");

}  // namespace kestle
