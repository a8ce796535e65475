// The records of what Windows moves or removes when it next starts: read
// from both values, through a stand-in where a test cannot make the value,
// and through Windows' own MoveFileEx where it can.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "RestartRecords.h"
#include "pending_renames.h"
#include "scratch_files.h"
#include "win_util.h"

namespace {

std::vector<std::wstring> Plain(const std::vector<WideString>& texts) {
  std::vector<std::wstring> plain;
  for (const WideString& text : texts) plain.emplace_back(text.begin(), text.end());
  return plain;
}

// A value's data as Windows stores it: each text ended by a zero.
std::wstring Data(std::initializer_list<const wchar_t*> texts) {
  std::wstring data;
  for (const wchar_t* text : texts) {
    data += text;
    data.push_back(L'\0');
  }
  return data;
}

TEST(RestartRecordSources, AreTheFirstOfEachPairWithoutThePrefix) {
  const struct {
    const char* name;
    std::wstring data;
    std::vector<std::wstring> sources;
  } kRows[] = {
      {"no records", Data({L""}), {}},
      {"no data at all", L"", {}},
      {"a removal, its target empty", Data({L"\\??\\C:\\W\\a.dll", L"", L""}), {L"C:\\W\\a.dll"}},
      {"a move that may replace",
       Data({L"\\??\\C:\\W\\new.dll", L"!\\??\\C:\\P\\old.dll", L""}),
       {L"C:\\W\\new.dll"}},
      {"a move, then a removal",
       Data({L"\\??\\C:\\W\\new.dll", L"\\??\\C:\\P\\old.dll", L"\\??\\C:\\W", L"", L""}),
       {L"C:\\W\\new.dll", L"C:\\W"}},
      {"the Win32 prefix", Data({L"\\\\?\\C:\\W\\a.dll", L"", L""}), {L"C:\\W\\a.dll"}},
      {"no prefix", Data({L"C:\\W\\a.dll", L"", L""}), {L"C:\\W\\a.dll"}},
      {"no closing empty text", Data({L"\\??\\C:\\W\\a.dll", L""}), {L"C:\\W\\a.dll"}},
      {"a source without its target", Data({L"\\??\\C:\\W\\a.dll"}), {L"C:\\W\\a.dll"}},
      {"cut short inside a source", std::wstring(L"\\??\\C:\\W\\a.d"), {L"C:\\W\\a.d"}},
  };
  for (const auto& row : kRows) {
    EXPECT_EQ(Plain(RestartRecordSources(row.data.data(), row.data.size())), row.sources)
        << row.name;
  }
}

// What the stand-in for RegQueryValueExW tells of each value: its result,
// its type and its data, handed out as Windows hands them out, asking the
// size first where no buffer is given.
struct StandInValue {
  LONG result = ERROR_FILE_NOT_FOUND;
  DWORD type = REG_MULTI_SZ;
  std::wstring data;
};
StandInValue gFirst;
StandInValue gSecond;

LONG WINAPI StandInQuery(HKEY, LPCWSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD size) {
  const StandInValue& value =
      std::wstring(name) == L"PendingFileRenameOperations2" ? gSecond : gFirst;
  if (value.result != ERROR_SUCCESS) return value.result;
  const DWORD needed = static_cast<DWORD>(value.data.size() * sizeof(wchar_t));
  if (type) *type = value.type;
  if (!data) {
    *size = needed;
    return ERROR_SUCCESS;
  }
  if (*size < needed) {
    *size = needed;
    return ERROR_MORE_DATA;
  }
  std::memcpy(data, value.data.data(), needed);
  *size = needed;
  return ERROR_SUCCESS;
}

// Both values count; a value that is missing names nothing; one that cannot
// be read, or holds another type, makes the records name everything.
TEST(RestartRecords, NameTheSourcesOfBothValuesOrEverything) {
  const std::wstring move = Data({L"\\??\\C:\\W\\T\\run\\new.dll", L"!\\??\\C:\\P\\old.dll", L""});
  const std::wstring removal = Data({L"\\??\\C:\\W\\T\\run\\gone.txt", L"", L""});
  const struct {
    const char* name;
    StandInValue first;
    StandInValue second;
    bool readable;
  } kRows[] = {
      {"both values",
       {ERROR_SUCCESS, REG_MULTI_SZ, move},
       {ERROR_SUCCESS, REG_MULTI_SZ, removal},
       true},
      {"only the second", {}, {ERROR_SUCCESS, REG_MULTI_SZ, removal}, true},
      {"neither", {}, {}, true},
      {"the first denied",
       {ERROR_ACCESS_DENIED, REG_MULTI_SZ, L""},
       {ERROR_SUCCESS, REG_MULTI_SZ, removal},
       false},
      {"the second of another type",
       {ERROR_SUCCESS, REG_MULTI_SZ, move},
       {ERROR_SUCCESS, REG_SZ, removal},
       false},
  };
  for (const auto& row : kRows) {
    gFirst = row.first;
    gSecond = row.second;
    const TRestartRecords records = TRestartRecords::Read(StandInQuery);
    EXPECT_EQ(records.Readable(), row.readable) << row.name;
    EXPECT_EQ(records.Names(L"C:\\W\\T\\run\\new.dll"), !row.readable || row.first.data == move)
        << row.name;
    EXPECT_EQ(records.Names(L"C:\\W\\T\\run\\gone.txt"),
              !row.readable || row.second.data == removal)
        << row.name;
    EXPECT_EQ(records.Names(L"C:\\W\\T\\run\\other.txt"), !row.readable) << row.name;
  }
}

TEST(RestartRecords, NameASourceAndWhatLiesInsideOne) {
  const TRestartRecords records =
      TRestartRecords::Naming({L"C:\\W\\T\\run\\new.dll", L"C:\\W\\T\\run\\keep"});
  const struct {
    const wchar_t* path;
    bool named;
  } kRows[] = {
      {L"C:\\W\\T\\run\\new.dll", true},
      {L"c:\\w\\t\\RUN\\NEW.DLL", true},  // paths are the same whatever their case
      {L"C:\\W\\T\\run\\keep", true},
      {L"C:\\W\\T\\run\\keep\\inside\\it.txt", true},
      {L"C:\\W\\T\\run\\new.dl", false},  // a source that only starts so
      {L"C:\\W\\T\\run\\new.dll2", false},
      {L"C:\\W\\T\\run\\keeper", false},
      {L"C:\\W\\T\\run", false},  // a folder that holds a source is not one
      {L"C:\\W\\T\\run\\other.txt", false},
  };
  for (const auto& row : kRows) {
    EXPECT_EQ(records.Names(row.path), row.named) << row.path;
  }
  EXPECT_TRUE(TRestartRecords::Unreadable().Names(L"C:\\anything")) << "unreadable names all";
}

// A move recorded through Windows' own call, as a setup records it, is read
// back from the registry, by the long name of a file recorded by its short
// one where the volume gives short names.
TEST(RestartRecords, ReadWhatMoveFileExRecorded) {
  const support::PendingRenamesGuard pending;
  const ScratchFolder folder("tqp-restart-records");
  const String source = folder.File("replacement-engine.dll");
  const String target = folder.File("engine.dll");
  MakeEmptyFile(source);
  MakeEmptyFile(target);
  char shortName[MAX_PATH] = "";
  const DWORD shortLength = GetShortPathNameA(source.c_str(), shortName, MAX_PATH);
  const String recorded = shortLength != 0 && shortLength < MAX_PATH ? shortName : source;
  ASSERT_TRUE(MoveFileExA(recorded.c_str(), target.c_str(),
                          MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING))
      << support::LastErrorText();
  const TRestartRecords records = TRestartRecords::Read();
  ASSERT_TRUE(records.Readable());
  EXPECT_TRUE(records.Names(WideString(source.begin(), source.end()))) << recorded;
  EXPECT_FALSE(records.Names(WideString(target.begin(), target.end())));
}

}  // namespace
