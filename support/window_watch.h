// Watches the top-level windows of one process from a thread of its own,
// records each, and answers every dialog so that a modal box cannot hang the
// process under test.
#pragma once

#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace support {

enum class DialogIcon { kNone, kInformation, kStop, kUnrecognised };
const char* ToString(DialogIcon icon);

struct SeenWindow {
  HWND hwnd = nullptr;
  std::string class_name;
  std::string caption;
  std::string text;  // a dialog's static text (the message of a message box)
  bool ever_visible = false;
  bool is_dialog = false;
  bool answered = false;
  HWND owner = nullptr;
  bool owner_in_process = false;
  bool owner_visible = false;  // when the dialog was seen
  DialogIcon icon = DialogIcon::kNone;
  std::string icon_detail;  // how the icon compared with the references
};

std::string Describe(const SeenWindow& window);

class WindowWatcher {
 public:
  // While `hold_answers` (when given, an event) is not signalled, a dialog
  // is recorded but left open: a test can then do something while the
  // program waits in its box.
  explicit WindowWatcher(DWORD process_id, HANDLE hold_answers = nullptr);
  WindowWatcher(const WindowWatcher&) = delete;
  WindowWatcher& operator=(const WindowWatcher&) = delete;
  ~WindowWatcher();

  // Stops watching; everything seen, in the order first seen.
  std::vector<SeenWindow> Finish();

 private:
  void Run();
  void Poll();
  void Inspect(SeenWindow& window);

  DWORD process_id_;
  HANDLE hold_answers_;
  std::atomic<bool> stop_{false};
  std::vector<SeenWindow> windows_;
  std::vector<DWORD> first_visible_;  // tick count, per entry of windows_
  std::vector<DWORD> answered_at_;
  std::thread thread_;
};

// Tells which icon a dialog shows by capturing its icon control from the
// screen and comparing the pixels with the system's information and error
// icons drawn here on the dialog's own background.
DialogIcon ClassifyDialogIcon(HWND dialog, std::string* detail);

}  // namespace support
