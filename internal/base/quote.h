// Go's %q (strconv.Quote) for texts shown in messages: double quotes around the text; quotes,
// backslashes, control characters and bytes that are not UTF-8 escaped as Go escapes them.
#pragma once

#include <string>
#include <string_view>

namespace kestle {

std::string Quote(std::string_view s);

}  // namespace kestle
