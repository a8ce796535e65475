// Stands in for a system DLL that someone put, under its name, in a folder
// that the loader must not search for it: it exports nothing, so a DLL that
// imported it in place of the real one could not be loaded.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
