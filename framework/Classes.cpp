/*
 * Keeps a list of texts behind range-checked indexes, and links components into owner trees. A
 * component enters its owner's list when constructed and leaves it when destroyed, which is what
 * lets an owner delete from the back until its list is empty.
 */
#include "Classes.h"

#include <algorithm>

int TStringList::Add(const String& s) {
  FItems.push_back(s);
  return Count() - 1;
}

const String& TStringList::Get(int index) const {
  CheckIndex(index);
  return FItems[static_cast<size_t>(index)];
}

void TStringList::Put(int index, const String& s) {
  CheckIndex(index);
  FItems[static_cast<size_t>(index)] = s;
}

void TStringList::SetCapacity(int capacity) {
  // A capacity not above the count, negative ones included, is ignored, so the cast never meets a
  // negative number.
  if (capacity > Count()) FItems.reserve(static_cast<size_t>(capacity));
}

void TStringList::CheckIndex(int index) const {
  if (index < 0 || index >= Count()) {
    throw EStringListError(Format(kListIndexOutOfBoundsText, {IntToStr(index)}));
  }
}

TComponent::TComponent(TComponent* owner) : FOwner(owner) {
  if (FOwner) FOwner->FComponents.push_back(this);
}

TComponent::~TComponent() {
  DestroyComponents();
  if (FOwner) {
    auto& siblings = FOwner->FComponents;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
  }
}

void TComponent::DestroyComponents() {
  // Each one's destructor takes itself out of the list.
  while (!FComponents.empty()) delete FComponents.back();
}
