// The owners of Windows handles: each closes what it holds exactly once,
// when it goes or is given another, and a moved-from owner holds nothing.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <utility>

#include "WinHandles.h"

namespace {

// Checks the handle owners by asking Windows itself whether the raw handle still works, before and
// after its owner lets go. The raw values are kept outside the owners for that purpose. Nothing
// else is opened between a close and its probe, since Windows may give a closed handle's value to
// the next object.
bool KernelHandleOpen(HANDLE handle) {
  DWORD flags = 0;
  return GetHandleInformation(handle, &flags) != FALSE;
}

bool RegistryKeyOpen(HKEY key) {
  DWORD subkeys = 0;
  return RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

TEST(UniqueHandle, MovesWithoutClosingAndClosesWhenTheLastOwnerGoesOrIsReset) {
  const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  {
    UniqueHandle first(event);
    UniqueHandle second(std::move(first));
    // Looks at a moved-from owner on purpose: it must be empty, or both owners would close the
    // same event.
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), event);
    EXPECT_TRUE(KernelHandleOpen(event));

    UniqueHandle third;
    third = std::move(second);
    EXPECT_TRUE(KernelHandleOpen(event)) << "closed by a move";
    // Created while the first event is still open, so the two values are sure to differ and the
    // probe after the reset cannot mistake one for the other.
    const HANDLE other = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(other, nullptr);
    third.reset(other);
    EXPECT_FALSE(KernelHandleOpen(event)) << "not closed when given another";
    EXPECT_TRUE(KernelHandleOpen(other));
    EXPECT_EQ(third.release(), other);
    EXPECT_FALSE(third);
    // After release the owner no longer closes the event, so the test has to.
    CloseHandle(other);
  }
}

TEST(UniqueHandle, FailureValuesOfEitherKindHoldNothing) {
  // Windows reports failure as null from some calls, such as CreateEvent, and as
  // INVALID_HANDLE_VALUE from others, such as CreateFile.
  EXPECT_FALSE(UniqueHandle(nullptr));
  EXPECT_FALSE(UniqueHandle(INVALID_HANDLE_VALUE));
  EXPECT_FALSE(UniqueFindHandle(INVALID_HANDLE_VALUE));
  EXPECT_FALSE(UniqueFindHandle());
}

TEST(Owners, CloseTheirRegistryKeyAndSearchWhenTheyGo) {
  HKEY raw_key = nullptr;
  HANDLE raw_search = INVALID_HANDLE_VALUE;
  {
    UniqueRegKey key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, key.put()), ERROR_SUCCESS);
    raw_key = key.get();
    EXPECT_TRUE(RegistryKeyOpen(raw_key));

    char windows[MAX_PATH];
    ASSERT_GT(GetWindowsDirectoryA(windows, MAX_PATH), 0u);
    WIN32_FIND_DATAA found;
    const UniqueFindHandle search(FindFirstFileA((std::string(windows) + "\\*").c_str(), &found));
    ASSERT_TRUE(search);
    raw_search = search.get();
    // Shows that the search works while it is owned, so that the same call failing later means it
    // was closed.
    EXPECT_TRUE(FindNextFileA(raw_search, &found));
  }
  EXPECT_FALSE(RegistryKeyOpen(raw_key)) << "the key was left open";
  WIN32_FIND_DATAA found;
  EXPECT_FALSE(FindNextFileA(raw_search, &found)) << "the search was left open";
}

}  // namespace
