#include "Forms.h"

#include <memory>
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
  windowClass.lpfnWndProc = User32::DefWindowProcA;
  windowClass.hInstance = ModuleInstance();
  windowClass.hCursor = User32::LoadCursorA(nullptr, IDC_ARROW);
  windowClass.hbrBackground = User32::GetSysColorBrush(backgroundColor);
  windowClass.lpszClassName = name;
  // A second registration fails harmlessly: the class is already there.
  User32::RegisterClassA(&windowClass);
}

String FileName(const String& path) { return path.substr(ExtractFilePath(path).size()); }

// The application exists before the program's entry runs and, with it, the
// forms it owns until the program ends.
std::unique_ptr<TApplication> gApplication = std::make_unique<TApplication>();

}  // namespace

TApplication* Application = gApplication.get();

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

TApplication::TApplication() : TComponent(nullptr) {
  RegisterWindowClass(kApplicationWindowClass, COLOR_BTNFACE);
  FHandle = User32::CreateWindowExA(0, kApplicationWindowClass, Title().c_str(), WS_POPUP, 0, 0, 0,
                                    0, nullptr, nullptr, ModuleInstance(), nullptr);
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

void TApplication::ShowException(const Exception& e) {
  String text = e.Message();
  if (!text.empty() && static_cast<unsigned char>(text.back()) > kSentenceEnd) text += kSentenceEnd;
  ShowMessageBox(FHandle, text, Title(), MB_OK | MB_ICONSTOP);
}

int TApplication::ShowMessageBox(HWND owner, const String& text, const String& caption,
                                 UINT flags) {
  return User32::MessageBoxA(owner ? owner : FHandle, text.c_str(), caption.c_str(), flags);
}

String TApplication::ExeName() const {
  std::vector<char> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length < buffer.size()) return String(buffer.data(), length);
    buffer.resize(buffer.size() * 2);  // truncated: ask again with more room
  }
}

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
