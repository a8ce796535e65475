// String list and component ownership.
#pragma once

#include <memory>
#include <vector>

#include "SysUtils.h"

// The text of the EStringListError raised for an index outside a string
// list, for that index.
inline constexpr char kListIndexOutOfBoundsText[] = "List index out of bounds (%s)";

// Raised for an index outside a string list.
class EStringListError : public Exception {
 public:
  using Exception::Exception;
};

// An ordered list of texts: unsorted, duplicate and empty items allowed.
class TStringList {
 public:
  // Appends `s`; returns its index.
  int Add(const String& s);
  // The item at `index`, counted from 0. Raises EStringListError outside
  // 0..Count()-1.
  const String& Get(int index) const;
  // Replaces the item at `index`; raises as Get does.
  void Put(int index, const String& s);
  int Count() const { return static_cast<int>(FItems.size()); }
  // Makes room for `capacity` items at once, so that a list known to grow
  // long is not moved again and again while it grows.
  void SetCapacity(int capacity);

 private:
  void CheckIndex(int index) const;
  std::vector<String> FItems;
};

// Something that can own other components: an owner destroys what it owns
// when it is destroyed itself.
class TComponent {
 public:
  // Registers with `owner`, when there is one, which then destroys this
  // component unless it is destroyed first.
  explicit TComponent(TComponent* owner);
  virtual ~TComponent();

  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return FOwner; }
  int ComponentCount() const { return static_cast<int>(FComponents.size()); }

 protected:
  // Destroys every component this one owns, newest first.
  void DestroyComponents();

 private:
  TComponent* FOwner;
  std::vector<TComponent*> FComponents;
};
