/* Loads the named DLL by the default search, as a program that restricts
   nothing would: shows that a planted DLL in the probe's folder is found.
   Exit 0 when it loaded. */
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  return LoadLibraryW(argv[1]) ? 0 : 1;
}
