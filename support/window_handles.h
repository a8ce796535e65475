// Owners of the USER and GDI handles that the test, demo and benchmark
// programs hold: device contexts, GDI objects, windows, window stations and
// desktops, in the manner of the framework's owners (WinHandles.h). The
// launcher holds none of these, so they stay out of its layer.
#pragma once

#include <windows.h>

#include "WinHandles.h"

// A device context made with CreateCompatibleDC or CreateDC.
struct TDeviceContextTraits {
  using Type = HDC;
  static Type Empty() { return nullptr; }
  static bool Valid(Type dc) { return dc != nullptr; }
  static void Close(Type dc) { DeleteDC(dc); }
};

// A pen, brush, font, bitmap or region; it must not be selected into a
// device context any more when its owner goes.
struct TGdiObjectTraits {
  using Type = HGDIOBJ;
  static Type Empty() { return nullptr; }
  static bool Valid(Type object) { return object != nullptr; }
  static void Close(Type object) { DeleteObject(object); }
};

struct TWindowTraits {
  using Type = HWND;
  static Type Empty() { return nullptr; }
  static bool Valid(Type window) { return window != nullptr; }
  static void Close(Type window) { DestroyWindow(window); }
};

struct TWindowStationTraits {
  using Type = HWINSTA;
  static Type Empty() { return nullptr; }
  static bool Valid(Type station) { return station != nullptr; }
  static void Close(Type station) { CloseWindowStation(station); }
};

struct TDesktopTraits {
  using Type = HDESK;
  static Type Empty() { return nullptr; }
  static bool Valid(Type desktop) { return desktop != nullptr; }
  static void Close(Type desktop) { CloseDesktop(desktop); }
};

using UniqueDC = TUniqueResource<TDeviceContextTraits>;
using UniqueGdiObject = TUniqueResource<TGdiObjectTraits>;
using UniqueWindow = TUniqueResource<TWindowTraits>;
using UniqueWindowStation = TUniqueResource<TWindowStationTraits>;
using UniqueDesktop = TUniqueResource<TDesktopTraits>;

// A window's device context from GetDC, given back to that window.
class UniqueWindowDC {
 public:
  explicit UniqueWindowDC(HWND window) : FWindow(window), FDC(GetDC(window)) {}
  UniqueWindowDC(const UniqueWindowDC&) = delete;
  UniqueWindowDC& operator=(const UniqueWindowDC&) = delete;
  ~UniqueWindowDC() {
    if (FDC != nullptr) ReleaseDC(FWindow, FDC);
  }
  HDC get() const { return FDC; }
  explicit operator bool() const { return FDC != nullptr; }

 private:
  HWND FWindow;
  HDC FDC;
};

// Selects an object into a device context and selects back what was there
// before when it goes, so that the object can then be deleted.
class ScopedSelectObject {
 public:
  ScopedSelectObject(HDC dc, HGDIOBJ object) : FDC(dc), FOld(SelectObject(dc, object)) {}
  ScopedSelectObject(const ScopedSelectObject&) = delete;
  ScopedSelectObject& operator=(const ScopedSelectObject&) = delete;
  ~ScopedSelectObject() {
    if (FOld != nullptr && FOld != HGDI_ERROR) SelectObject(FDC, FOld);
  }

 private:
  HDC FDC;
  HGDIOBJ FOld;
};
