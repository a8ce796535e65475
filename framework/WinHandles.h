// Owners of Windows handles: each closes what it holds when it goes, on
// every path, and can be moved but not copied. Each names its closing
// function directly, and a closing function is referenced only where its
// owner is used. The kernel's (CloseHandle, FindClose, LocalFree) cost the
// launcher nothing, since it imports KERNEL32 anyway. UniqueRegKey names
// RegCloseKey of ADVAPI32, which the launcher must not import: it loads
// every DLL but KERNEL32 from the system folder at run time
// (SystemLibraries.h), so its own registry code closes keys through
// Advapi32::RegCloseKey, and only the programs around it hold a
// UniqueRegKey. Owners of USER and GDI handles, which the launcher never
// holds, are not here.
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

using UniqueHandle = TUniqueResource<TKernelHandleTraits>;
using UniqueRegKey = TUniqueResource<TRegKeyTraits>;
using UniqueFindHandle = TUniqueResource<TFindHandleTraits>;
using UniqueLocalMemory = TUniqueResource<TLocalMemoryTraits>;
