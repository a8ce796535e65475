// What the scenario driver shares with the self-tests of its stand-ins:
// scratch folders and the stand-ins' records.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "record.h"

namespace e2e {

inline constexpr char kSetupFileName[] = "VarnSetup.exe";

// `text` with every occurrence of the archive password masked, fit for a
// failure message.
std::string Masked(std::string text);

// The record's value under `key`; "<missing>" when it holds none.
std::string Value(const Record& record, const char* key);

// Whether both files can be read and hold the same bytes, at least one.
bool SameBytes(const std::string& a, const std::string& b);

// A fresh folder path under the temp folder, named for this process; each
// call names another.
std::string NewTestFolderPath();

// Every record that programs of `prefix` left in `folder`.
std::vector<Record> Records(const std::string& folder, const char* prefix);

}  // namespace e2e
