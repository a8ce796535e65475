// The application object and hidden forms: enough of a GUI application for a
// program that works while its main form is constructed and never shows it.
#pragma once

#include <windows.h>

#include "Classes.h"
#include "SysUtils.h"

// What a form's resource stores of it. A form that is never shown uses only
// the bounds, caption and colour, for its hidden window; the rest is kept as
// designed.
struct TFormProperties {
  int Left;
  int Top;
  int Width;
  int Height;
  const char* Caption;
  int Color;  // a system colour index, COLOR_BTNFACE for instance
  int FontCharset;
  int FontColor;  // a system colour index
  int FontHeight;
  const char* FontName;
  bool OldCreateOrder;
  int PixelsPerInch;
  int TextHeight;
};

// A form: its window is created hidden the first time its handle is asked
// for, and destroyed with the form.
class TForm : public TComponent {
 public:
  TForm(TComponent* owner, const TFormProperties& properties);
  ~TForm() override;

  // The window handle; creates the (hidden) window on first use.
  HWND Handle();
  bool HandleAllocated() const { return FHandle != nullptr; }
  const TFormProperties& Properties() const { return FProperties; }

 private:
  TFormProperties FProperties;
  HWND FHandle = nullptr;
};

class TApplication : public TComponent {
 public:
  TApplication();
  ~TApplication() override;

  // Whether Run shows the main form. True when new.
  bool ShowMainForm = true;

  void Initialize() {}

  // Creates a form of class T owned by the application and stores it in
  // `reference`; the first form created becomes the main form. When T's
  // constructor raises, `reference` is left null and the exception passes
  // on, what the standard library raised as the framework's own (see
  // WithFrameworkExceptions), so that the program's handler of Exception
  // shows it.
  template <class T>
  void CreateForm(T*& reference) {
    reference = nullptr;
    reference = WithFrameworkExceptions([this] { return new T(this); });
    if (!FMainForm) FMainForm = reference;
  }

  // Handles the messages of this thread until it takes the quit message.
  void Run();
  // Posts the quit message (code 0) that ends Run.
  void Terminate();
  // Shows `e`'s message in a stop box owned by the application's hidden
  // window, captioned with Title().
  void ShowException(const Exception& e);
  // Every box of the program goes through here: a message box with `text`,
  // `caption` and the MB_ flags `flags`, owned by `owner` (a hidden window
  // of the program; null: the application's). Returns the button chosen.
  int ShowMessageBox(HWND owner, const String& text, const String& caption, UINT flags);

  TForm* MainForm() const { return FMainForm; }
  // The full path of the program's executable.
  String ExeName() const;
  // The executable's file name up to its first ".", every character after
  // the first in lower case.
  String Title() const;
  // The application's hidden window; created with the application.
  HWND Handle() const { return FHandle; }

 private:
  TForm* FMainForm = nullptr;
  HWND FHandle = nullptr;
};

// The title of an application whose executable is `exeName` (a full path):
// the file name up to its first ".", every character after the first in
// lower case.
String ApplicationTitle(const String& exeName);

// Created before the program's entry runs; owns the forms it creates.
extern TApplication* Application;
