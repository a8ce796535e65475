// The application object and hidden forms: enough of a GUI application for a
// program that works while its main form is constructed and never shows it.
#pragma once

#include <windows.h>
#include <shellapi.h>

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

// The text of the exception raised when a form's window cannot be created.
inline constexpr char kCannotCreateWindowText[] = "Cannot create the application's window";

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

// What becomes of the program's boxes, for a program that may run where no
// one sees them (see TApplication::Boxes). Not owned by the application.
class TBoxHandler {
 public:
  // Whether anyone can see a box of this process.
  virtual bool CanShowBoxes() = 0;
  // A message box with `text`, `caption` and the MB_ flags `flags`, owned by
  // the program's hidden window `owner`, or what the handler does instead.
  // Returns the button chosen, IDOK when no box was shown. Never raises.
  virtual int ShowMessageBox(HWND owner, const String& text, const String& caption,
                             UINT flags) noexcept = 0;

 protected:
  ~TBoxHandler() = default;
};

class TApplication : public TComponent {
 public:
  // Makes nothing and asks Windows nothing, so that the object can exist
  // before the program's entry runs without anything there that could fail.
  TApplication();
  ~TApplication() override;

  // Whether Run shows the main form. True when new.
  bool ShowMainForm = true;
  // What every box of the program goes through, and what tells whether
  // anyone can see one; null (when new): every box is shown.
  TBoxHandler* Boxes = nullptr;

  // Creates the application's hidden window, once. Raises Exception when
  // user32 cannot be had or the window cannot be created.
  void Initialize();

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
  // Shows `e`'s message, with a period added when it ends in a character
  // beyond '.', in a stop box owned by the application's hidden window,
  // captioned with Title(). Never raises, so that a handler can call it.
  void ShowException(const Exception& e) noexcept;

  // Whether anyone can see a box of this process, as Boxes tells; true
  // without Boxes. Every box and every flag that keeps the shell's own boxes
  // away follows this.
  bool CanShowBoxes();
  // Every box of the program goes through here: a message box with `text`,
  // `caption` and the MB_ flags `flags`, owned by `owner` (a hidden window
  // of the program; null: the application's), given to Boxes when there is
  // one. Returns the button chosen, IDOK when no box was shown. Never
  // raises: a box that cannot be had is dropped.
  int ShowMessageBox(HWND owner, const String& text, const String& caption, UINT flags) noexcept;
  // FOF_NOERRORUI when no one can see a box, for SHFileOperation; else 0.
  FILEOP_FLAGS FileOperationUiFlags();

  TForm* MainForm() const { return FMainForm; }
  // The full path of the program's executable, in the ANSI code page, which
  // may lack letters of it.
  String ExeName() const;
  // The full path of the program's executable, whatever letters it holds.
  WideString ExeNameW() const;
  // The executable's file name up to its first ".", every character after
  // the first in lower case.
  String Title() const;
  // The application's hidden window; null until Initialize.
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
