/*
 * Gives objects a readable class name, a two-way assignment protocol and ordered collections that
 * own their items. Every structural change to a collection ends in Changed, which calls Update
 * unless an update block is open; EndUpdate then makes the one report that was held back. Items
 * find their place by searching the collection's list, so a position is not stored and cannot go
 * stale after a move.
 */
#include "platform/db/classes.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <typeinfo>

#include "platform/db/dberrors.h"

namespace platform {

TObject::~TObject() = default;

std::string TObject::ClassName() const {
  // The object is polymorphic, so typeid sees its dynamic type; "platform::TIntegerField" is cut
  // to "TIntegerField" below.
  const char* mangled = typeid(*this).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled != nullptr) ? demangled : mangled;
  // The demangler allocates with malloc, so the buffer is released with free, after its text was
  // copied into name.
  std::free(demangled);
  size_t colon = name.rfind("::");
  if (colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

void TPersistent::Assign(TPersistent* Source) {
  if (Source != nullptr) {
    // Second half of the dispatch: a source that knows this class overrides AssignTo, and the base
    // AssignTo raises.
    Source->AssignTo(this);
    return;
  }
  throw EConvertError(FormatText(SAssignError, {"nil", ClassName()}));
}

void TPersistent::AssignTo(TPersistent* Dest) {
  throw EConvertError(FormatText(SAssignError, {ClassName(), Dest->ClassName()}));
}

// --- TCollectionItem ---------------------------------------------------------

int32_t TCollectionItem::Index() const {
  if (FCollection == nullptr) return -1;
  const auto& items = FCollection->FItems;
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i].get() == this) return static_cast<int32_t>(i);
  return -1;
}

void TCollectionItem::SetIndex(int32_t Value) {
  int32_t current = Index();
  if (current < 0 || Value == current) return;
  FCollection->Move(current, Value);
}

void TCollectionItem::Changed(bool AllItems) {
  // A change inside an update block is dropped here, because EndUpdate reports all items anyway.
  if (FCollection != nullptr && FCollection->FUpdateCount == 0) FCollection->Update(AllItems ? nullptr : this);
}

TPersistent* TCollectionItem::GetOwner() const { return FCollection; }

// --- TCollection -----------------------------------------------------------------

TCollection::~TCollection() = default;

TCollectionItem* TCollection::GetItem(int32_t Index) const {
  if (Index < 0 || Index >= Count()) throw EListError(FormatText(SListIndexError, {std::to_string(Index)}));
  return FItems[static_cast<size_t>(Index)].get();
}

TCollectionItem* TCollection::Add() { return Insert(Count()); }

TCollectionItem* TCollection::Insert(int32_t Index) {
  if (Index < 0 || Index > Count()) throw EListError(FormatText(SListIndexError, {std::to_string(Index)}));
  std::unique_ptr<TCollectionItem> item = NewItem();
  item->FCollection = this;
  // The counter is not reset by Clear, so an ID held from earlier cannot match a newer item.
  item->FID = FNextID++;
  TCollectionItem* raw = item.get();
  FItems.insert(FItems.begin() + Index, std::move(item));
  // The item is already in the list, so its Index is valid during the notification.
  Notify(raw, cnAdded);
  Changed();
  return raw;
}

void TCollection::Delete(int32_t Index) {
  TCollectionItem* item = GetItem(Index);
  // Sent while the item is still listed, so a handler can read its Index.
  Notify(item, cnDeleting);
  // The item leaves the list before it is freed, so that nothing it calls
  // while it goes finds it there.
  std::unique_ptr<TCollectionItem> owned = std::move(FItems[static_cast<size_t>(Index)]);
  FItems.erase(FItems.begin() + Index);
  owned.reset();
  Changed();
}

void TCollection::Remove(TCollectionItem* Item) {
  int32_t index = Item->Index();
  // The index refers to the item's own collection, so the owner is checked before it is used here.
  if (index >= 0 && Item->FCollection == this) Delete(index);
}

void TCollection::Clear() {
  if (FItems.empty()) return;
  BeginUpdate();
  while (!FItems.empty()) Delete(Count() - 1);
  EndUpdate();
}

TCollectionItem* TCollection::FindItemID(int32_t ID) const {
  for (const auto& item : FItems)
    if (item->FID == ID) return item.get();
  return nullptr;
}

void TCollection::Move(int32_t FromIndex, int32_t ToIndex) {
  // Called for its range check, which also rules out an empty list and so keeps the clamp bounds
  // in order.
  GetItem(FromIndex);
  ToIndex = std::clamp(ToIndex, 0, Count() - 1);
  if (FromIndex == ToIndex) return;
  std::unique_ptr<TCollectionItem> item = std::move(FItems[static_cast<size_t>(FromIndex)]);
  FItems.erase(FItems.begin() + FromIndex);
  // ToIndex is the final position: moving 0 to 2 in A B C D leaves B C D after the erase and gives
  // B C A D.
  FItems.insert(FItems.begin() + ToIndex, std::move(item));
  Changed();
}

void TCollection::BeginUpdate() { ++FUpdateCount; }

void TCollection::EndUpdate() {
  if (FUpdateCount > 0 && --FUpdateCount == 0) Changed();
}

void TCollection::Assign(TPersistent* Source) {
  auto* other = dynamic_cast<TCollection*>(Source);
  // A null Source also lands here, and the base raises for it.
  if (other == nullptr) {
    TPersistent::Assign(Source);
    return;
  }
  // Clear would otherwise empty the source before it is copied.
  if (other == this) return;
  BeginUpdate();
  try {
    Clear();
    // Copies get fresh IDs: a collection that has handed out 0 to 2 numbers them from 3.
    for (const auto& item : other->FItems) Add()->Assign(item.get());
  } catch (...) {
    // Balances BeginUpdate on failure; otherwise updates would stay suppressed for good.
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TCollection::Update(TCollectionItem*) {}

void TCollection::Notify(TCollectionItem*, TCollectionNotification) {}

void TCollection::Changed() {
  if (FUpdateCount == 0) Update(nullptr);
}

}  // namespace platform
