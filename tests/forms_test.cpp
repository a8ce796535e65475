// The application object and hidden forms.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Forms.h"
#include "WinHandles.h"
#include "window_watch.h"

namespace {

constexpr TFormProperties kProperties = {
    10,
    20,
    300,
    200,
    "Probe",
    COLOR_BTNFACE,
    DEFAULT_CHARSET,
    COLOR_WINDOWTEXT,
    -11,
    "MS Sans Serif",
    false,
    96,
    13,
};

class TProbeForm : public TForm {
 public:
  explicit TProbeForm(TComponent* owner) : TForm(owner, kProperties) {}
};

HWND gThrowingFormWindow = nullptr;

class TThrowingForm : public TForm {
 public:
  explicit TThrowingForm(TComponent* owner) : TForm(owner, kProperties) {
    gThrowingFormWindow = Handle();
    throw Exception("constructor failed");
  }
};

// A form whose construction fails the way the standard library fails.
template <class E>
class TFailingForm : public TForm {
 public:
  explicit TFailingForm(TComponent* owner) : TForm(owner, kProperties) { throw E(); }
};

class ERuntime : public std::runtime_error {
 public:
  ERuntime() : std::runtime_error("disk full") {}
};

class ELength : public std::length_error {
 public:
  ELength() : std::length_error("basic_string::_M_create") {}
};

TEST(Form, WindowIsCreatedHiddenOnFirstUseWithItsStoredBounds) {
  Application->Initialize();
  TProbeForm form(nullptr);
  EXPECT_FALSE(form.HandleAllocated());
  const HWND window = form.Handle();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(form.Handle(), window);
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_EQ(GetWindow(window, GW_OWNER), Application->Handle());
  char caption[32] = {};
  GetWindowTextA(window, caption, sizeof(caption));
  EXPECT_STREQ(caption, "Probe");
  RECT bounds{};
  GetWindowRect(window, &bounds);
  EXPECT_EQ(bounds.right - bounds.left, 300);
  EXPECT_EQ(bounds.bottom - bounds.top, 200);
}

TEST(Application, HasNoWindowUntilItIsInitialisedAndThenOneHiddenWindow) {
  // Made before the program's entry, it must not have asked Windows for
  // anything yet: what fails there cannot be handled.
  EXPECT_EQ(Application->Handle(), nullptr);
  Application->Initialize();
  const HWND window = Application->Handle();
  ASSERT_NE(window, nullptr);
  Application->Initialize();
  EXPECT_EQ(Application->Handle(), window) << "a second window";
  // The class's procedure is the system's own, which a callback from inside
  // user32 may call without anything of the program's in between.
  EXPECT_EQ(GetClassLongPtrA(window, GCLP_WNDPROC),
            reinterpret_cast<ULONG_PTR>(
                GetProcAddress(GetModuleHandleA("user32.dll"), "DefWindowProcA")));
}

TEST(Application, WindowIsHiddenAndTitleComesFromTheExecutableName) {
  Application->Initialize();
  ASSERT_NE(Application->Handle(), nullptr);
  EXPECT_FALSE(IsWindowVisible(Application->Handle()));
  char module[MAX_PATH];
  GetModuleFileNameA(nullptr, module, MAX_PATH);
  EXPECT_EQ(Application->ExeName(), module);
  wchar_t wideModule[MAX_PATH];
  GetModuleFileNameW(nullptr, wideModule, MAX_PATH);
  EXPECT_TRUE(Application->ExeNameW() == wideModule);
  // FormsTest.exe: the first character as it is, the rest in lower case.
  EXPECT_EQ(Application->Title(), "Formstest");
}

TEST(Application, CreateFormStoresTheFormOrLeavesNothingWhenItsConstructorRaises) {
  TApplication application;
  TProbeForm* probe = nullptr;
  application.CreateForm(probe);
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe->Owner(), &application);
  EXPECT_EQ(application.MainForm(), probe);
  EXPECT_EQ(application.ComponentCount(), 1);

  auto* failed = reinterpret_cast<TThrowingForm*>(probe);  // must be reset
  EXPECT_THROW(application.CreateForm(failed), Exception);
  EXPECT_EQ(failed, nullptr);
  EXPECT_EQ(application.ComponentCount(), 1) << "the failed form is still owned";
  EXPECT_FALSE(IsWindow(gThrowingFormWindow)) << "the failed form's window lives on";
  EXPECT_EQ(application.MainForm(), probe);
}

// What the standard library raises in a form's constructor reaches the
// caller as an Exception, the program's handler of which shows it.
template <class E>
void ExpectCreateFormRaises(const char* message) {
  TApplication application;
  TFailingForm<E>* form = nullptr;
  try {
    application.CreateForm(form);
    ADD_FAILURE() << "nothing raised";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), message);
  }
  EXPECT_EQ(form, nullptr);
  EXPECT_EQ(application.ComponentCount(), 0);
}

TEST(Application, CreateFormRaisesWhatTheStandardLibraryRaisesAsAnException) {
  ExpectCreateFormRaises<std::bad_alloc>("Out of memory.");
  ExpectCreateFormRaises<ELength>("Out of memory.");
  ExpectCreateFormRaises<ERuntime>("disk full");
}

TEST(Application, RunReturnsOnceItTakesTheQuitMessageThatTerminatePosted) {
  TApplication application;
  application.ShowMainForm = false;
  TProbeForm* form = nullptr;
  application.CreateForm(form);
  application.Terminate();
  application.Run();  // would block for good without the quit message
  EXPECT_FALSE(form->HandleAllocated() && IsWindowVisible(form->Handle()));
}

// Bounds the modal loop of a box that this thread shows. When nothing has
// closed the box in time, it ends the loop with WM_QUIT, which the loop
// posts again for the loop around it and Met takes off the queue; when even
// that does not bring the thread back, it ends the test program, saying
// why. Left to itself, a box that no one answers holds the test until
// ctest's limit and tells nothing.
class ModalDeadline {
 public:
  explicit ModalDeadline(std::string what)
      : thread_id_(GetCurrentThreadId()),
        what_(std::move(what)),
        returned_(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
        guard_([this] { Guard(); }) {}
  ModalDeadline(const ModalDeadline&) = delete;
  ModalDeadline& operator=(const ModalDeadline&) = delete;
  ~ModalDeadline() { Met(); }

  // To be called once the box's caller has returned: whether it returned
  // before the deadline.
  bool Met() {
    SetEvent(returned_.get());
    if (guard_.joinable()) guard_.join();
    MSG quit;
    while (PeekMessageA(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
    return !expired_;
  }

 private:
  // A box is normally answered within seconds, a few more on a loaded
  // machine.
  static constexpr DWORD kLimitMs = 30000;
  static constexpr DWORD kQuitLimitMs = 10000;
  static constexpr UINT kStuckExitCode = 3;

  void Guard() {
    if (WaitForSingleObject(returned_.get(), kLimitMs) != WAIT_TIMEOUT) return;
    expired_ = true;
    PostThreadMessageA(thread_id_, WM_QUIT, 0, 0);
    if (WaitForSingleObject(returned_.get(), kQuitLimitMs) != WAIT_TIMEOUT) return;
    std::cerr << "the box for \"" << what_ << "\" was still open after " << kLimitMs
              << " ms, and its thread did not come back after WM_QUIT either" << std::endl;
    TerminateProcess(GetCurrentProcess(), kStuckExitCode);
  }

  DWORD thread_id_;
  std::string what_;
  UniqueHandle returned_;
  std::atomic<bool> expired_{false};
  std::thread guard_;
};

std::string DescribeAll(const std::vector<support::SeenWindow>& windows) {
  std::ostringstream out;
  for (const auto& window : windows) out << "\n  " << support::Describe(window);
  return out.str();
}

TEST(Application, ShowExceptionEndsTheMessageWithAPeriodOnlyAfterCharactersBeyondIt) {
  static constexpr struct {
    const char* message;
    const char* shown;
  } kCases[] = {
      {"Failed to get data for 'version'", "Failed to get data for 'version'"},
      {"Disk full", "Disk full."},
      {"Disk full.", "Disk full."},
      {"Really!", "Really!"},
      {"Version 5", "Version 5."},
      // A byte above 0x7F: "verrouill\xE9" ends in e acute in code page 1252.
      {"Fichier verrouill\xE9", "Fichier verrouill\xE9."},
  };
  Application->Initialize();
  for (const auto& c : kCases) {
    // Answers the box however late it comes, until the deadline.
    support::WindowWatcher watcher(GetCurrentProcessId());
    ModalDeadline deadline(c.message);
    Application->ShowException(Exception(c.message));
    const bool in_time = deadline.Met();
    const std::vector<support::SeenWindow> windows = watcher.Finish();
    ASSERT_TRUE(in_time) << "nothing closed the box for \"" << c.message
                         << "\" in time; windows seen:" << DescribeAll(windows);
    const auto box = std::find_if(windows.begin(), windows.end(),
                                  [](const support::SeenWindow& w) { return w.answered; });
    ASSERT_NE(box, windows.end()) << "no box for " << c.message;
    EXPECT_EQ(box->text, c.shown);
    EXPECT_EQ(box->caption, "Formstest");
    EXPECT_EQ(box->owner, Application->Handle());
  }
}

}  // namespace
