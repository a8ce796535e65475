// The owners of USER and GDI handles that the programs around the launcher
// hold: each gives back what it holds when it goes.
#include <gtest/gtest.h>
#include <windows.h>

#include "window_handles.h"

namespace {

TEST(ScopedSelectObject, PutsBackWhatWasSelectedSoThatTheObjectCanBeDeleted) {
  const UniqueWindowDC screen(nullptr);
  ASSERT_TRUE(screen);
  const UniqueDC memory(CreateCompatibleDC(screen.get()));
  ASSERT_TRUE(memory);
  const HGDIOBJ before = GetCurrentObject(memory.get(), OBJ_BITMAP);
  UniqueGdiObject bitmap(CreateCompatibleBitmap(screen.get(), 4, 4));
  ASSERT_TRUE(bitmap);
  {
    const ScopedSelectObject selected(memory.get(), bitmap.get());
    EXPECT_EQ(GetCurrentObject(memory.get(), OBJ_BITMAP), bitmap.get());
  }
  EXPECT_EQ(GetCurrentObject(memory.get(), OBJ_BITMAP), before);
  // A bitmap still selected into a device context cannot be deleted.
  EXPECT_TRUE(DeleteObject(bitmap.release()));
}

TEST(UniqueWindow, DestroysItsWindow) {
  HWND raw = nullptr;
  {
    const UniqueWindow window(CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 1, 1, nullptr,
                                              nullptr, GetModuleHandleA(nullptr), nullptr));
    ASSERT_TRUE(window);
    raw = window.get();
    EXPECT_TRUE(IsWindow(raw));
  }
  EXPECT_FALSE(IsWindow(raw));
}

}  // namespace
