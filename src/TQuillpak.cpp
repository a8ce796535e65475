// The launcher's entry: the whole install runs while the hidden main form is
// constructed; the message loop then only takes the quit message it left.
#include <windows.h>

#include "Forms.h"
#include "Main.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  Application->ShowMainForm = false;
  try {
    Application->Initialize();
    Application->CreateForm(TQuillpak);
    Application->Run();
  } catch (Exception& e) {
    Application->ShowException(e);
  }
  return 0;
}
