// The application object and hidden forms.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <vector>

#include "Forms.h"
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
  };
  Application->Initialize();
  for (const auto& c : kCases) {
    // Answers the box however late it comes: a modal box left open would
    // hang the test.
    support::WindowWatcher watcher(GetCurrentProcessId());
    Application->ShowException(Exception(c.message));
    const std::vector<support::SeenWindow> windows = watcher.Finish();
    const auto box = std::find_if(windows.begin(), windows.end(),
                                  [](const support::SeenWindow& w) { return w.answered; });
    ASSERT_NE(box, windows.end()) << "no box for " << c.message;
    EXPECT_EQ(box->text, c.shown);
    EXPECT_EQ(box->caption, "Formstest");
    EXPECT_EQ(box->owner, Application->Handle());
  }
}

}  // namespace
