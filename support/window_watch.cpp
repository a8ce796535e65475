#include "window_watch.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "WinHandles.h"
#include "window_handles.h"

namespace support {

namespace {

constexpr DWORD kPollIntervalMs = 20;
// A dialog's icon is read again on every round until it is one of those
// told apart, or until the dialog has been visible this long: a box may
// show before it has painted its icon, and a loaded machine paints late.
constexpr DWORD kIconReadLimitMs = 5000;
// A dialog still there this long after IDOK was posted gets WM_CLOSE.
constexpr DWORD kAnswerRetryMs = 2000;
constexpr char kDialogClass[] = "#32770";
constexpr char kStaticClass[] = "Static";
// The id that message boxes give the static control holding their text.
constexpr int kMessageBoxTextId = 0xFFFF;
constexpr int kNameBufferSize = 256;
constexpr int kTextBufferSize = 4096;

// Pixels around the icon control, captured to learn the background colour.
constexpr int kMargin = 2;
// A pixel matches when no colour channel differs by more than this.
constexpr int kChannelTolerance = 24;
// An icon matches a reference when at most this share of its pixels differ.
constexpr double kMatchingShare = 0.05;

std::string ClassName(HWND hwnd) {
  char name[kNameBufferSize] = "";
  GetClassNameA(hwnd, name, sizeof name);
  return name;
}

// The caption as the window manager keeps it. GetWindowText would send
// WM_GETTEXT to a window of this process, and wait for ever when its thread
// is the one waiting for this watcher to finish; for other processes' windows
// it reads this same text.
std::string WindowText(HWND hwnd) {
  wchar_t text[kTextBufferSize] = L"";
  const int length = InternalGetWindowText(hwnd, text, kTextBufferSize);
  if (length <= 0) return {};
  char converted[kTextBufferSize * 2] = "";
  const int size =
      WideCharToMultiByte(CP_ACP, 0, text, length, converted, sizeof converted, nullptr, nullptr);
  return std::string(converted, size > 0 ? size : 0);
}

DWORD ProcessOf(HWND hwnd) {
  DWORD process_id = 0;
  GetWindowThreadProcessId(hwnd, &process_id);
  return process_id;
}

struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> data;  // 0x00RRGGBB, top-down
  std::uint32_t at(int x, int y) const { return data[y * width + x]; }
};

// A 32-bit top-down DIB selected into a memory DC, drawn on by `paint`.
template <typename Paint>
Pixels Render(int width, int height, Paint paint) {
  Pixels pixels;
  const UniqueWindowDC screen(nullptr);
  const UniqueDC memory(CreateCompatibleDC(screen.get()));
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  const UniqueGdiObject bitmap(
      CreateDIBSection(memory.get(), &info, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (bitmap && bits != nullptr) {
    const ScopedSelectObject selected(memory.get(), bitmap.get());
    paint(memory.get(), screen.get());
    GdiFlush();
    pixels.width = width;
    pixels.height = height;
    const auto* begin = static_cast<const std::uint32_t*>(bits);
    pixels.data.assign(begin, begin + width * height);
    for (auto& pixel : pixels.data) pixel &= 0x00FFFFFFu;
  }
  return pixels;
}

Pixels DrawReference(LPCSTR icon_name, int width, int height, std::uint32_t background) {
  return Render(width, height, [&](HDC dc, HDC) {
    // The DIB holds 0x00RRGGBB; a COLORREF is 0x00BBGGRR.
    const UniqueGdiObject brush(CreateSolidBrush(
        RGB((background >> 16) & 0xFF, (background >> 8) & 0xFF, background & 0xFF)));
    const RECT all{0, 0, width, height};
    FillRect(dc, &all, static_cast<HBRUSH>(brush.get()));
    DrawIconEx(dc, 0, 0, LoadIconA(nullptr, icon_name), width, height, 0, nullptr, DI_NORMAL);
  });
}

bool SamePixel(std::uint32_t a, std::uint32_t b) {
  for (int shift : {0, 8, 16}) {
    const int channel_a = static_cast<int>((a >> shift) & 0xFF);
    const int channel_b = static_cast<int>((b >> shift) & 0xFF);
    if (std::abs(channel_a - channel_b) > kChannelTolerance) return false;
  }
  return true;
}

// Share of the icon's pixels (the capture without its margin) unlike the
// reference.
double Mismatch(const Pixels& capture, const Pixels& reference) {
  int differing = 0;
  for (int y = 0; y < reference.height; ++y) {
    for (int x = 0; x < reference.width; ++x) {
      if (!SamePixel(capture.at(x + kMargin, y + kMargin), reference.at(x, y))) ++differing;
    }
  }
  return static_cast<double>(differing) / (reference.width * reference.height);
}

BOOL CALLBACK TakeIconControl(HWND child, LPARAM found) {
  const LONG style = GetWindowLongA(child, GWL_STYLE);
  if (ClassName(child) == kStaticClass && (style & SS_TYPEMASK) == SS_ICON &&
      IsWindowVisible(child)) {
    *reinterpret_cast<HWND*>(found) = child;
    return FALSE;
  }
  return TRUE;
}

HWND FindIconControl(HWND dialog) {
  HWND found = nullptr;
  EnumChildWindows(dialog, TakeIconControl, reinterpret_cast<LPARAM>(&found));
  return found;
}

struct ProcessWindows {
  DWORD process_id;
  std::vector<HWND> found;
};

BOOL CALLBACK TakeProcessWindow(HWND hwnd, LPARAM param) {
  auto* windows = reinterpret_cast<ProcessWindows*>(param);
  if (ProcessOf(hwnd) == windows->process_id) windows->found.push_back(hwnd);
  return TRUE;
}

}  // namespace

const char* ToString(DialogIcon icon) {
  switch (icon) {
    case DialogIcon::kNone:
      return "no icon";
    case DialogIcon::kInformation:
      return "information";
    case DialogIcon::kStop:
      return "stop";
    case DialogIcon::kUnrecognised:
      return "unrecognised";
  }
  return "?";
}

DialogIcon ClassifyDialogIcon(HWND dialog, std::string* detail) {
  HWND control = FindIconControl(dialog);
  if (control == nullptr) return DialogIcon::kNone;
  RECT rect;
  GetWindowRect(control, &rect);
  const int width = rect.right - rect.left;
  const int height = rect.bottom - rect.top;
  if (width <= 0 || height <= 0) return DialogIcon::kNone;

  const Pixels capture = Render(width + 2 * kMargin, height + 2 * kMargin, [&](HDC dc, HDC screen) {
    BitBlt(dc, 0, 0, width + 2 * kMargin, height + 2 * kMargin, screen, rect.left - kMargin,
           rect.top - kMargin, SRCCOPY);
  });
  if (capture.data.empty()) return DialogIcon::kUnrecognised;
  const std::uint32_t background = capture.at(0, 0);
  const double information_mismatch =
      Mismatch(capture, DrawReference(IDI_INFORMATION, width, height, background));
  const double stop_mismatch =
      Mismatch(capture, DrawReference(IDI_ERROR, width, height, background));
  std::ostringstream out;
  out << width << "x" << height << " icon, unlike information " << information_mismatch
      << ", unlike stop " << stop_mismatch;
  if (detail != nullptr) *detail = out.str();

  const bool information = information_mismatch <= kMatchingShare;
  const bool stop = stop_mismatch <= kMatchingShare;
  if (information && !stop) return DialogIcon::kInformation;
  if (stop && !information) return DialogIcon::kStop;
  return DialogIcon::kUnrecognised;
}

std::string Describe(const SeenWindow& window) {
  std::ostringstream out;
  out << "[" << window.class_name << "] caption \"" << window.caption << "\"";
  if (window.is_dialog) {
    out << ", text \"" << window.text << "\", icon " << ToString(window.icon) << " ("
        << window.icon_detail << "), owner "
        << (window.owner_in_process ? "in process" : "elsewhere")
        << (window.owner_visible ? " and visible" : " and hidden")
        << (window.answered ? ", answered" : ", not answered");
  }
  out << (window.ever_visible ? ", was visible" : ", never visible");
  return out.str();
}

WindowWatcher::WindowWatcher(DWORD process_id, HANDLE hold_answers)
    : process_id_(process_id), hold_answers_(hold_answers), thread_([this] { Run(); }) {}

WindowWatcher::~WindowWatcher() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::vector<SeenWindow> WindowWatcher::Finish() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  return windows_;
}

void WindowWatcher::Run() {
  while (!stop_) {
    Poll();
    Sleep(kPollIntervalMs);
  }
  Poll();  // what appeared since the last round
}

void WindowWatcher::Poll() {
  ProcessWindows context{process_id_, {}};
  EnumWindows(TakeProcessWindow, reinterpret_cast<LPARAM>(&context));

  const DWORD now = GetTickCount();
  for (HWND hwnd : context.found) {
    std::size_t index = 0;
    while (index < windows_.size() && windows_[index].hwnd != hwnd) ++index;
    if (index == windows_.size()) {
      SeenWindow window;
      window.hwnd = hwnd;
      window.class_name = ClassName(hwnd);
      window.caption = WindowText(hwnd);
      window.is_dialog = window.class_name == kDialogClass;
      windows_.push_back(window);
      first_visible_.push_back(0);
      answered_at_.push_back(0);
    }
    SeenWindow& window = windows_[index];
    if (!IsWindowVisible(hwnd)) continue;
    if (!window.ever_visible) {
      window.ever_visible = true;
      first_visible_[index] = now;
    }
    if (window.is_dialog && !window.answered) {
      if (hold_answers_ != nullptr && WaitForSingleObject(hold_answers_, 0) == WAIT_TIMEOUT) {
        continue;
      }
      Inspect(window);
      if (window.icon == DialogIcon::kUnrecognised &&
          now - first_visible_[index] < kIconReadLimitMs) {
        continue;  // not painted yet, or not an icon told apart: read again
      }
      window.answered = true;
      answered_at_[index] = now;
      PostMessageA(hwnd, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    } else if (window.answered && now - answered_at_[index] >= kAnswerRetryMs) {
      PostMessageA(hwnd, WM_CLOSE, 0, 0);
      answered_at_[index] = now;
    }
  }
}

void WindowWatcher::Inspect(SeenWindow& window) {
  HWND hwnd = window.hwnd;
  window.caption = WindowText(hwnd);
  char text[kTextBufferSize] = "";
  GetDlgItemTextA(hwnd, kMessageBoxTextId, text, sizeof text);
  window.text = text;
  window.owner = GetWindow(hwnd, GW_OWNER);
  window.owner_in_process = window.owner != nullptr && ProcessOf(window.owner) == process_id_;
  window.owner_visible = window.owner != nullptr && IsWindowVisible(window.owner);
  window.icon = ClassifyDialogIcon(hwnd, &window.icon_detail);
}

}  // namespace support
