// The banner picture: a JPEG in the program's resources, decoded with WIC.
#pragma once

#include <windows.h>

// A 24-bit DIB section of the RCDATA resource `id`, or nullptr when it cannot be
// found or decoded. COM must be initialised on the calling thread.
HBITMAP LoadJpegResource(HINSTANCE instance, int id);
