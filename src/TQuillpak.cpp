// The launcher's entry: the whole install runs while the hidden main form is
// constructed; the message loop then only takes the quit message it left.
#include <windows.h>

#include <cstdlib>
#include <exception>

#include "BoxOrLog.h"
#include "Forms.h"
#include "Main.h"
#include "SystemLibraries.h"

// The C runtime's start-up, which runs the static initialisers and then
// WinMain.
extern "C" int WinMainCRTStartup();

// The executable's entry point, ahead of the C runtime's: the DLL search is
// restricted before any other code runs, static initialisers among it.
// Never returns: the C runtime ends the process.
extern "C" int QuillpakStartup() {
  RestrictDllSearchToSystemFolder();
  return WinMainCRTStartup();
}

// The C++ library's verbose handler, which terminate starts with, writes the
// exception's demangled type to standard error, which a GUI program does not
// have, and brings the demangler and printf's formatting into the
// executable. A plain one takes its place.
namespace __gnu_cxx {
void __verbose_terminate_handler() { std::abort(); }
}  // namespace __gnu_cxx

namespace {

// Where the texts of boxes that no one could see are found in the event log.
constexpr char kEventSource[] = "TQuillpak";

// What becomes of every box of the launcher, the exception's included. Made
// before the entry runs, asking nothing of Windows, and never destroyed.
TBoxOrLog gBoxes(kEventSource);

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  Application->ShowMainForm = false;
  Application->Boxes = &gBoxes;
  try {
    Application->Initialize();
    Application->CreateForm(TQuillpak);
    Application->Run();
  } catch (Exception& e) {
    Application->ShowException(e);
  }
  return 0;
}
