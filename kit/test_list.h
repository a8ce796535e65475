// The list of tests that tools/test-kit.sh writes beside run-tests.exe, read
// back. One entry a line, a keyword first; a test is the block of lines from
// its "test" line to the next. Paths are relative to the kit's folder and
// written with '/'.
//
//   built-in UNIX-FOLDER     the build folder that the test programs name
//                            in the paths compiled into them
//   root FILE                a certificate (DER) to trust for the run
//   drive LETTER FOLDER FIXTURE
//                            the fixture FIXTURE: LETTER: names FOLDER
//   made FIXTURE             the fixture FIXTURE was made with the kit
//   left-out NAME: REASON    a test of CTest's that the kit does not run
//   test NAME                a test; then, for it:
//     program FILE           the program, relative to the kit or absolute
//     arg TEXT               its arguments, one a line, in order
//     dir FOLDER             its working folder
//     env NAME=VALUE         a variable it gets besides the console's
//     timeout SECONDS        how long it may take
//     needs WHAT             a fixture; "32-bit" where it runs 32-bit code;
//                            "code-page-N" where it needs N as the ANSI
//                            code page
#pragma once

#include <string>
#include <vector>

namespace kit {

constexpr char kNeeds32Bit[] = "32-bit";
constexpr char kNeedsCodePagePrefix[] = "code-page-";

struct Test {
  std::string name;
  std::string program;
  std::vector<std::string> arguments;
  std::string folder;
  std::vector<std::string> environment;
  unsigned long timeout_seconds = 0;
  std::vector<std::string> needs;
};

struct Drive {
  std::string letter;
  std::string folder;
  std::string fixture;
};

struct LeftOut {
  std::string name;
  std::string reason;
};

struct TestList {
  std::string built_in;
  std::vector<std::string> roots;
  std::vector<Drive> drives;
  std::vector<std::string> made;
  std::vector<LeftOut> left_out;
  std::vector<Test> tests;
};

// Reads the list; throws std::runtime_error naming the line that it cannot
// read, or when the file cannot be read at all.
TestList ReadTestList(const std::wstring& path);

}  // namespace kit
