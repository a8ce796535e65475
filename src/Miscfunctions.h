// Small shell, file and text routines.
#pragma once

#include <memory>

#include "Classes.h"
#include "SysUtils.h"

// Cuts `text` at every occurrence of `delimiter` into a new list, which the
// caller owns. k occurrences give k + 1 items; every item but the last is
// trimmed; a delimiter at either end or twice in a row gives an empty item.
// An empty delimiter gives the text unchanged as the only item. Never null,
// never empty.
std::unique_ptr<TStringList> SplitText(const String& text, const String& delimiter);

#ifdef _WIN32
#include <windows.h>

#include "Outcome.h"

// How GetWindowsDirectoryA is called; another answer can stand in for it in
// tests.
using TGetWindowsDirectory = UINT(WINAPI*)(LPSTR buffer, UINT size);

// The Windows directory, as `getWindowsDirectory` tells it, without a
// trailing backslash: C:\WINDOWS, or C: when Windows lies in a drive's root.
// Empty when Windows does not tell it, or its path does not fit in 255
// characters.
String GetWindowsFolder(TGetWindowsDirectory getWindowsDirectory = GetWindowsDirectoryA);

// Runs the shell file operation `operation` (FO_DELETE, FO_COPY, ...) on the
// file `fileName` found in `folder` alone, with no confirmation and no
// progress window; with `destination` as the target when one is given.
// True on success, and when there is no such file in `folder` (the shell is
// then not asked; a folder of that name counts as no file and is left
// alone); false when the shell operation fails. The shell may itself show
// the user why it failed, where the application can show boxes.
bool ShellFileOperation(UINT operation, const char* folder, const char* fileName,
                        const char* destination);

// Removes the file at `path` (a full path), read-only or not: done, also
// when there is nothing at `path`, or a folder, which is left alone.
// Otherwise Windows' error, such as a sharing violation while another
// process holds the file without sharing its deletion; the file then keeps
// its attributes.
TOutcome<> RemoveFileAnyway(const WideString& path);

// ANSI text as UTF-16, the way the ANSI functions of Windows convert it.
WideString AnsiToWide(const String& text);

// UTF-16 text in the ANSI code page, as the ANSI functions of Windows would
// give it; what the code page lacks becomes its default character.
String WideToAnsi(const WideString& text);

// How SearchPathA is called; another search can stand in for it in tests.
using TSearchPath = DWORD(WINAPI*)(LPCSTR path, LPCSTR fileName, LPCSTR extension,
                                   DWORD bufferLength, LPSTR buffer, LPSTR* filePart);

// The full path of `fileName` in `folder` alone, as `search` finds it;
// empty when it is not there, or when the path outgrew the buffer on every
// one of a few attempts.
String SearchFolder(const char* folder, const char* fileName, TSearchPath search = SearchPathA);
#endif
