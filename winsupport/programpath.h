// The file of the program this process runs.
#pragma once

#include <string>

namespace winsupport {

// The full path of this process's program file, however long (beyond
// MAX_PATH too); empty when Windows cannot tell.
std::wstring ProgramPath();

}  // namespace winsupport
