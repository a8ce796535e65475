/*
 * Parses the list line by line into a TestList, the first word of a line deciding where the rest
 * goes. List-wide entries may stand anywhere, even between a test's lines; the others go to the
 * test opened last. A bad entry throws, so no partial list is returned, and whether a test has its
 * program and time limit is checked once all lines are read.
 */
#include "test_list.h"

#include <windows.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kit {

namespace {

// Splits "keyword rest" at the first blank.
void SplitLine(const std::string& line, std::string* keyword, std::string* rest) {
  // Without a blank, find gives npos, and substr then takes the whole line as the keyword.
  const size_t blank = line.find(' ');
  *keyword = line.substr(0, blank);
  *rest = blank == std::string::npos ? std::string() : line.substr(blank + 1);
}

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

}  // namespace

TestList ReadTestList(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the list of tests");
  TestList list;
  Test* test = nullptr;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    // Binary mode keeps the '\r' of a CRLF ending, which would otherwise end up in the stored
    // values.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    std::string keyword, rest;
    SplitLine(line, &keyword, &rest);
    const auto fail = [&](const std::string& why) {
      throw std::runtime_error("line " + std::to_string(number) + " of the list: " + why);
    };
    if (keyword == "built-in") {
      list.built_in = rest;
    } else if (keyword == "root") {
      list.roots.push_back(rest);
    } else if (keyword == "drive") {
      const std::vector<std::string> words = Words(rest);
      if (words.size() != 3) fail("a drive takes a letter, a folder and a fixture");
      list.drives.push_back({words[0], words[1], words[2]});
    } else if (keyword == "made") {
      list.made.push_back(rest);
    } else if (keyword == "left-out") {
      // The first ": " splits: "net: slow: 9 min" gives "net" (colon at 3) and, from 5 on, "slow:
      // 9 min".
      const size_t colon = rest.find(": ");
      if (colon == std::string::npos) fail("a test left out needs a reason");
      list.left_out.push_back({rest.substr(0, colon), rest.substr(colon + 2)});
    } else if (keyword == "test") {
      list.tests.push_back(Test{});
      // push_back may move the earlier tests, so the pointer is taken anew for each one.
      test = &list.tests.back();
      test->name = rest;
    } else if (test == nullptr) {
      // Must stay ahead of the branches below, which use the pointer unchecked.
      fail("\"" + keyword + "\" before the first test");
    } else if (keyword == "program") {
      test->program = rest;
    } else if (keyword == "arg") {
      test->arguments.push_back(rest);
    } else if (keyword == "dir") {
      test->folder = rest;
    } else if (keyword == "env") {
      if (rest.find('=') == std::string::npos) fail("a variable needs a value");
      test->environment.push_back(rest);
    } else if (keyword == "timeout") {
      test->timeout_seconds = std::stoul(rest);
    } else if (keyword == "needs") {
      test->needs.push_back(rest);
    } else {
      fail("unknown keyword \"" + keyword + "\"");
    }
  }
  // A timeout never given is still 0 here and is refused like a written 0.
  for (const Test& each : list.tests) {
    if (each.program.empty() || each.timeout_seconds == 0) {
      throw std::runtime_error("the test " + each.name + " has no program or no time limit");
    }
  }
  return list;
}

}  // namespace kit
