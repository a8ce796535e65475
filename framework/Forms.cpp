#include "Forms.h"

#include <vector>

#include "SystemLibraries.h"

namespace {

constexpr char kApplicationWindowClass[] = "TApplication";
constexpr char kFormWindowClass[] = "TForm";
constexpr char kExtensionDelimiter = '.';
constexpr char kSentenceEnd = '.';

HINSTANCE ModuleInstance() { return GetModuleHandleA(nullptr); }

void RegisterWindowClass(const char* name, int backgroundColor) {
  WNDCLASSA windowClass{};
  windowClass.lpfnWndProc = User32::DefaultWindowProcedure();
  windowClass.hInstance = ModuleInstance();
  windowClass.hCursor = User32::LoadCursorA(nullptr, IDC_ARROW);
  windowClass.hbrBackground = User32::GetSysColorBrush(backgroundColor);
  windowClass.lpszClassName = name;
  // A second registration fails harmlessly: the class is already there.
  User32::RegisterClassA(&windowClass);
}

// The executable's full path as `getModuleFileName` gives it.
template <class Text, class GetModuleFileName>
Text ModuleFileName(GetModuleFileName getModuleFileName) {
  std::vector<typename Text::value_type> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        getModuleFileName(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length < buffer.size()) return Text(buffer.data(), length);
    buffer.resize(buffer.size() * 2);  // truncated: ask again with more room
  }
}

String FileName(const String& path) { return path.substr(ExtractFilePath(path).size()); }

// The application exists before the program's entry runs and, with it, the
// forms it owns until the program ends. Constructing it asks nothing of
// Windows, so nothing can fail before the entry's handler is in place.
TApplication gApplication;

}  // namespace

TApplication* Application = &gApplication;

TForm::TForm(TComponent* owner, const TFormProperties& properties)
    : TComponent(owner), FProperties(properties) {}

TForm::~TForm() {
  if (FHandle) User32::DestroyWindow(FHandle);
}

HWND TForm::Handle() {
  if (!FHandle) {
    RegisterWindowClass(kFormWindowClass, FProperties.Color);
    // Without WS_VISIBLE: the window exists to own what the form starts and
    // shows, not to be seen.
    FHandle = User32::CreateWindowExA(
        0, kFormWindowClass, FProperties.Caption, WS_OVERLAPPEDWINDOW, FProperties.Left,
        FProperties.Top, FProperties.Width, FProperties.Height,
        Application ? Application->Handle() : nullptr, nullptr, ModuleInstance(), nullptr);
  }
  return FHandle;
}

TApplication::TApplication() : TComponent(nullptr) {}

void TApplication::Initialize() {
  if (FHandle) return;
  WithFrameworkExceptions([this] {
    RegisterWindowClass(kApplicationWindowClass, COLOR_BTNFACE);
    FHandle = User32::CreateWindowExA(0, kApplicationWindowClass, Title().c_str(), WS_POPUP, 0, 0,
                                      0, 0, nullptr, nullptr, ModuleInstance(), nullptr);
  });
  if (!FHandle) throw Exception(kCannotCreateWindowText);
}

TApplication::~TApplication() {
  // The forms go first: their windows are owned by the application's.
  DestroyComponents();
  if (FHandle) User32::DestroyWindow(FHandle);
}

void TApplication::Run() {
  if (ShowMainForm && FMainForm) User32::ShowWindow(FMainForm->Handle(), SW_SHOW);
  MSG message;
  while (User32::GetMessageA(&message, nullptr, 0, 0) > 0) {
    User32::TranslateMessage(&message);
    User32::DispatchMessageA(&message);
  }
}

void TApplication::Terminate() { User32::PostQuitMessage(0); }

void TApplication::ShowException(const Exception& e) noexcept {
  try {
    String text = e.Message();
    if (!text.empty() && static_cast<unsigned char>(text.back()) > kSentenceEnd) {
      text += kSentenceEnd;
    }
    String caption;
    try {
      caption = Title();
    } catch (const Exception&) {
      // Without user32 the title cannot be lowered; the text still counts.
    }
    ShowMessageBox(FHandle, text, caption, MB_OK | MB_ICONSTOP);
  } catch (const std::exception&) {
    // Out of memory for the text: there is nothing left to show it with.
  }
}

bool TApplication::CanShowBoxes() { return !Boxes || Boxes->CanShowBoxes(); }

int TApplication::ShowMessageBox(HWND owner, const String& text, const String& caption,
                                 UINT flags) noexcept {
  if (!owner) owner = FHandle;
  if (Boxes) return Boxes->ShowMessageBox(owner, text, caption, flags);
  try {
    return User32::MessageBoxA(owner, text.c_str(), caption.c_str(), flags);
  } catch (const Exception&) {
    return IDOK;  // without user32 there is no box to show
  }
}

FILEOP_FLAGS TApplication::FileOperationUiFlags() { return CanShowBoxes() ? 0 : FOF_NOERRORUI; }

String TApplication::ExeName() const { return ModuleFileName<String>(GetModuleFileNameA); }

WideString TApplication::ExeNameW() const { return ModuleFileName<WideString>(GetModuleFileNameW); }

String TApplication::Title() const { return ApplicationTitle(ExeName()); }

String ApplicationTitle(const String& exeName) {
  String title = FileName(exeName);
  const size_t extension = title.find(kExtensionDelimiter);
  if (extension != String::npos) title.resize(extension);
  // The first character stays as it is, both of its bytes when it is a
  // double-byte one: lowering from its second byte would change it, or
  // take the next character for its partner.
  const size_t firstLength =
      !title.empty() && IsLeadByte(static_cast<unsigned char>(title[0])) ? 2 : 1;
  if (title.size() > firstLength) {
    User32::CharLowerBuffA(&title[firstLength], static_cast<DWORD>(title.size() - firstLength));
  }
  return title;
}
