// Owners of Windows handles: each closes what it holds when it goes, on
// every path, and can be moved but not copied. A closing function is
// referenced only where its owner is used, so holding a kernel handle brings
// no import of USER32 or GDI32 along.
#pragma once

#include <windows.h>

#include <utility>

template <typename Traits>
class TUniqueResource {
 public:
  using Type = typename Traits::Type;

  TUniqueResource() = default;
  explicit TUniqueResource(Type handle) : FHandle(handle) {}
  TUniqueResource(TUniqueResource&& other) noexcept : FHandle(other.release()) {}
  TUniqueResource& operator=(TUniqueResource&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  TUniqueResource(const TUniqueResource&) = delete;
  TUniqueResource& operator=(const TUniqueResource&) = delete;
  ~TUniqueResource() { reset(); }

  Type get() const { return FHandle; }
  // For the functions that hand a new handle back through a pointer; call it
  // only on an empty owner.
  Type* put() { return &FHandle; }
  explicit operator bool() const { return Traits::Valid(FHandle); }
  Type release() { return std::exchange(FHandle, Traits::Empty()); }
  void reset(Type handle = Traits::Empty()) {
    if (Traits::Valid(FHandle)) Traits::Close(FHandle);
    FHandle = handle;
  }

 private:
  Type FHandle = Traits::Empty();
};

struct TKernelHandleTraits {
  using Type = HANDLE;
  static Type Empty() { return nullptr; }
  // CreateFile and its kin fail with INVALID_HANDLE_VALUE, the others with
  // null.
  static bool Valid(Type handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
  static void Close(Type handle) { CloseHandle(handle); }
};

struct TRegKeyTraits {
  using Type = HKEY;
  static Type Empty() { return nullptr; }
  static bool Valid(Type key) { return key != nullptr; }
  static void Close(Type key) { RegCloseKey(key); }
};

struct TFindHandleTraits {
  using Type = HANDLE;
  static Type Empty() { return INVALID_HANDLE_VALUE; }
  static bool Valid(Type handle) { return handle != INVALID_HANDLE_VALUE; }
  static void Close(Type handle) { FindClose(handle); }
};

// Memory that Windows allocated for the caller to free with LocalFree, such
// as a security descriptor made from its text form.
struct TLocalMemoryTraits {
  using Type = HLOCAL;
  static Type Empty() { return nullptr; }
  static bool Valid(Type memory) { return memory != nullptr; }
  static void Close(Type memory) { LocalFree(memory); }
};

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

using UniqueHandle = TUniqueResource<TKernelHandleTraits>;
using UniqueRegKey = TUniqueResource<TRegKeyTraits>;
using UniqueFindHandle = TUniqueResource<TFindHandleTraits>;
using UniqueLocalMemory = TUniqueResource<TLocalMemoryTraits>;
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
