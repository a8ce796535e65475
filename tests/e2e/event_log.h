// What a program started by the driver writes to the Application event log.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "win_util.h"

namespace e2e {

struct LoggedEvent {
  WORD type = 0;  // EVENTLOG_ERROR_TYPE, EVENTLOG_INFORMATION_TYPE, ...
  std::string source;
  std::string text;  // the event's first string
};

std::string Describe(const std::vector<LoggedEvent>& events);

// Made before the program starts; Events() once it has ended tells what it
// logged meanwhile. On Windows that is read from the Application log. Wine
// keeps no log: it writes each event's text to its eventlog debug channel,
// which this turns on for the programs started while it lives, and which
// it reads back from the output that tools/wine-run.sh keeps of the test
// (Wine shows an information and a success event alike there).
class EventLogWatch {
 public:
  EventLogWatch();
  EventLogWatch(const EventLogWatch&) = delete;
  EventLogWatch& operator=(const EventLogWatch&) = delete;
  ~EventLogWatch();

  std::vector<LoggedEvent> Events() const;

 private:
  std::string wine_output_;  // under Wine: the file, and how much it held
  size_t wine_offset_ = 0;
  std::unique_ptr<support::ScopedEnvironmentVariable> wine_debug_;
  HANDLE log_ = nullptr;  // on Windows: the log, and its next record number
  DWORD next_record_ = 0;
};

}  // namespace e2e
