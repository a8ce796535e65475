/*
 * Collects what was written to the Application event log from the moment a watch is made, out of
 * one of two sources. The constructor notes a starting mark: the size of the kept output under
 * Wine, the next record number on Windows. Events() reads from that mark on and moves nothing, so
 * it can be called again. Wine's trace text is parsed line by line into the same LoggedEvent
 * values that Windows' binary records give.
 */
#include "event_log.h"

#include <sstream>
#include <stdexcept>

#include "process_runner.h"

namespace e2e {
namespace {

constexpr char kWineOutputVariable[] = "TQUILLPAK_WINE_OUTPUT";
constexpr char kWineDebugVariable[] = "WINEDEBUG";
constexpr char kWineEventChannel[] = "+eventlog";
constexpr char kApplicationLog[] = "Application";
// Only the first size tried: Events() grows the buffer when a single record does not fit.
constexpr size_t kReadBufferSize = 0x10000;
// The lines of Wine's trace that tell a source and an event's text.
constexpr char kSourceMark[] = "RegisterEventSourceW (L\"\",L\"";
constexpr char kEventMark[] = ":eventlog:ReportEventW L\"";
// The class of a channel's line, in front of its channel, by event type.
constexpr struct {
  const char* line_class;
  WORD type;
} kWineClasses[] = {
    {":err", EVENTLOG_ERROR_TYPE},
    {":warn", EVENTLOG_WARNING_TYPE},
    {":trace", EVENTLOG_INFORMATION_TYPE},
};

// The text of a quoted string as Wine's debug output writes it, up to its
// closing quote.
std::string Unquoted(const std::string& line, size_t from) {
  std::string text;
  for (size_t i = from; i < line.size() && line[i] != '"'; ++i) {
    // A backslash takes the next character with it, so an escaped quote does not end the text:
    // a\"b" gives a"b. Escapes other than n, r and t yield the character itself.
    if (line[i] == '\\' && i + 1 < line.size()) {
      ++i;
      text += line[i] == 'n' ? '\n' : line[i] == 'r' ? '\r' : line[i] == 't' ? '\t' : line[i];
    } else {
      text += line[i];
    }
  }
  return text;
}

// An event's line does not name its source, so the last source registered above it in the trace is
// used; an event before any such line gets an empty one.
std::vector<LoggedEvent> FromWineTrace(const std::string& trace) {
  std::vector<LoggedEvent> events;
  std::string source;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    const size_t source_at = line.find(kSourceMark);
    if (source_at != std::string::npos) {
      source = Unquoted(line, source_at + sizeof kSourceMark - 1);
      continue;
    }
    const size_t event_at = line.find(kEventMark);
    if (event_at == std::string::npos) continue;
    // The marks end with the opening quote, and sizeof counts their terminating null, hence the
    // minus one. The type stays 0 when no class below matches.
    LoggedEvent event{0, source, Unquoted(line, event_at + sizeof kEventMark - 1)};
    for (const auto& c : kWineClasses) {
      const size_t length = std::char_traits<char>::length(c.line_class);
      // The length check comes first because event_at is unsigned: near the start of a line the
      // subtraction would wrap around.
      if (event_at >= length && line.compare(event_at - length, length, c.line_class) == 0) {
        event.type = c.type;
      }
    }
    events.push_back(event);
  }
  return events;
}

}  // namespace

std::string Describe(const std::vector<LoggedEvent>& events) {
  std::ostringstream out;
  for (const auto& event : events) {
    out << "\n  type " << event.type << " from \"" << event.source << "\": \"" << event.text
        << "\"";
  }
  return events.empty() ? "\n  none" : out.str();
}

EventLogWatch::EventLogWatch() {
  if (support::UnderWine()) {
    const std::string output = support::EnvironmentVariable(kWineOutputVariable);
    if (output.empty()) {
      throw std::runtime_error(
          std::string(kWineOutputVariable) +
          " is not set; run the test through ctest, whose Wine runner sets it");
    }
    wine_output_ = support::ToWindowsPath(output);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExA(wine_output_.c_str(), GetFileExInfoStandard, &data)) {
      throw std::runtime_error("cannot read " + wine_output_ + ": " + support::LastErrorText());
    }
    wine_offset_ = static_cast<size_t>((static_cast<unsigned long long>(data.nFileSizeHigh) << 32) |
                                       data.nFileSizeLow);
    wine_debug_ =
        std::make_unique<support::ScopedEnvironmentVariable>(kWineDebugVariable, kWineEventChannel);
    // log_ stays null on this path, so the destructor has nothing to close.
    return;
  }
  log_ = OpenEventLogA(nullptr, kApplicationLog);
  DWORD oldest = 0;
  DWORD count = 0;
  if (!log_ || !GetOldestEventLogRecord(log_, &oldest) ||
      !GetNumberOfEventLogRecords(log_, &count)) {
    throw std::runtime_error("cannot open the Application event log: " + support::LastErrorText());
  }
  // Record numbers run on without a gap: with the oldest 101 and a count of 50, the last is 150
  // and the next one written is 151.
  next_record_ = oldest + count;
}

EventLogWatch::~EventLogWatch() {
  if (log_) CloseEventLog(log_);
}

std::vector<LoggedEvent> EventLogWatch::Events() const {
  // The path is set only under Wine, so it also tells which source to read.
  if (!wine_output_.empty()) {
    const std::string output = support::ReadWhatCanBeRead(wine_output_);
    // substr throws when its start lies past the end, which an output shorter than the mark would
    // cause.
    return FromWineTrace(output.size() > wine_offset_ ? output.substr(wine_offset_)
                                                      : std::string());
  }
  std::vector<LoggedEvent> events;
  // One read: the records from the first one written since the watch began,
  // as many as fit, which is all that a scenario logs.
  std::vector<BYTE> buffer(kReadBufferSize);
  DWORD read = 0;
  DWORD needed = 0;
  while (!ReadEventLogA(log_, EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, next_record_,
                        buffer.data(), static_cast<DWORD>(buffer.size()), &read, &needed)) {
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return events;  // nothing new
    buffer.resize(needed);
  }
  // Records differ in size, so each one's Length leads to the next until the bytes read are used
  // up.
  for (DWORD at = 0; at < read;) {
    const auto* record = reinterpret_cast<const EVENTLOGRECORD*>(buffer.data() + at);
    // The source's name follows the fixed part of the record directly, while the strings lie at an
    // offset counted from the record's start.
    const char* source = reinterpret_cast<const char*>(record + 1);
    const char* text =
        record->NumStrings > 0 ? reinterpret_cast<const char*>(record) + record->StringOffset : "";
    events.push_back({record->EventType, source, text});
    at += record->Length;
  }
  return events;
}

}  // namespace e2e
