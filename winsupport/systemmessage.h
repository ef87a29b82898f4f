// The system's own words for an error code.
#pragma once

#include <string>

namespace winsupport {

// Windows' message for the error code (GetLastError's, in the user's
// language) as UTF-8, without the line end; empty for a code it has no
// message for.
std::string SystemMessageText(unsigned long error);

}  // namespace winsupport
