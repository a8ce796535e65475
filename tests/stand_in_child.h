// The system's functions are looked up once per process, so what stands in
// for one runs in a child of the test program, which puts its lookup in
// place before anything is looked up, and reports on lines of "key value".
// The program's main hands its arguments to RunTestsOrChild, which runs
// the tests or, started as a child, the one body the program has.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "SystemLibraries.h"
#include "process_runner.h"
#include "win_util.h"

inline constexpr char kChildSwitch[] = "--trust-child";
inline constexpr DWORD kChildTimeLimitMs = 30000;

using Report = std::map<std::string, std::string>;

// What the child's body, named `what`, reported on `file`.
inline Report RunChild(const char* what, const std::string& file) {
  const support::ScopedFolder folder(support::JoinPath(
      support::TempDirectory(), "tqp-trust-child-" + std::to_string(GetCurrentProcessId())));
  const std::string report = support::JoinPath(folder.path(), "report.txt");
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  const support::ProgramRun run = support::RunProgram(
      self,
      {.arguments = std::string(kChildSwitch) + " " + what + " \"" + report + "\" \"" + file + "\"",
       .current_dir = folder.path(),
       .time_limit_ms = kChildTimeLimitMs});
  EXPECT_FALSE(run.timed_out) << what;
  EXPECT_EQ(run.exit_code, 0u) << what;
  Report lines;
  std::ifstream in(report);
  for (std::string line; std::getline(in, line);) {
    const size_t blank = line.find(' ');
    lines[line.substr(0, blank)] = blank == std::string::npos ? "" : line.substr(blank + 1);
  }
  return lines;
}

// The lookup that the child's stand-ins replaced, for what they leave alone.
inline TSystemFunctionLookup gRealLookup = nullptr;

inline FARPROC AsFarProc(void* function) { return reinterpret_cast<FARPROC>(function); }

// The child's body: writes its report's lines for `file`.
using ChildBody = void (*)(std::ostream& out, const std::string& file);

// argv, in a child: the switch, what to run, the report's path, the file
// to run it on.
inline int RunTestsOrChild(int argc, char** argv, TSystemFunctionLookup standInLookup,
                           const char* what, ChildBody body) {
  constexpr int kChildArguments = 5;
  if (argc == kChildArguments && std::strcmp(argv[1], kChildSwitch) == 0) {
    gRealLookup = SetSystemFunctionLookup(standInLookup);
    std::ofstream out(argv[3]);
    if (std::strcmp(argv[2], what) != 0) return 1;
    body(out, argv[4]);
    return out ? 0 : 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
