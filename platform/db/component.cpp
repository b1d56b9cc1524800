/*
 * Builds trees of components in which an owner frees what it holds and passes insert and remove
 * news down to it. InsertComponent and RemoveComponent keep FOwner and the owner's FComponents in
 * step, while FreeNotification links two components that may have different owners. The destructor
 * marks its tree, tells the linked components, frees the owned ones and then leaves its owner, in
 * that order. Binary properties are reached by letting DefineProperties fill a collecting filer
 * and then running the procedure found by name.
 */
#include "platform/db/component.h"

#include <algorithm>

#include "platform/db/dberrors.h"
#include "platform/text.h"

namespace platform {

namespace {

bool SameTextAscii(const std::string& a, const std::string& b) {
  return AnsiUpperCase(a) == AnsiUpperCase(b);
}

// Remembers the definitions a component makes, so that one property can
// be picked out by name.
class CollectingFiler : public TFiler {
public:
  struct Definition {
    std::string Name;
    TStreamProc Read;
    TStreamProc Write;
    bool HasData;
  };
  using TFiler::TFiler;
  void DefineBinaryProperty(const std::string& Name, TStreamProc ReadData, TStreamProc WriteData,
                            bool HasData) override {
    Definitions.push_back({Name, std::move(ReadData), std::move(WriteData), HasData});
  }
  // The first of two definitions with the same name wins. The pointer leads into Definitions, so a
  // further definition may invalidate it.
  const Definition* Find(const std::string& Name) const {
    for (const auto& d : Definitions)
      if (SameTextAscii(d.Name, Name)) return &d;
    return nullptr;
  }
  std::vector<Definition> Definitions;
};

}  // namespace

TComponent::TComponent(TComponent* Owner) {
  // This runs before the descendant's constructor body, so the owner hears opInsert for a nameless
  // object whose overrides are not yet in place.
  if (Owner != nullptr) Owner->InsertComponent(this);
}

TComponent::~TComponent() {
  Destroying();
  // Everyone who asked to be told hears of it while this object can still
  // be told apart by its address.
  while (!FFreeNotifies.empty()) {
    TComponent* other = FFreeNotifies.back();
    // The entry is dropped before the call, so the loop advances even if an override of
    // Notification skips the base.
    FFreeNotifies.pop_back();
    other->RemoveNotifiee(this);
    other->Notification(this, opRemove);
  }
  // Owned components leave the list themselves as they go.
  while (!FComponents.empty()) delete FComponents.back();
  // The owner's destructor loop relies on this call to shrink its list; it also covers a component
  // freed before its owner.
  if (FOwner != nullptr) FOwner->RemoveComponent(this);
}

TComponent* TComponent::Components(int32_t Index) const {
  if (Index < 0 || Index >= ComponentCount()) throw EListError(FormatText(SListIndexError, {std::to_string(Index)}));
  return FComponents[static_cast<size_t>(Index)];
}

int32_t TComponent::ComponentIndex() const {
  if (FOwner == nullptr) return -1;
  auto it = std::find(FOwner->FComponents.begin(), FOwner->FComponents.end(), this);
  return it == FOwner->FComponents.end() ? -1 : static_cast<int32_t>(it - FOwner->FComponents.begin());
}

TComponent* TComponent::FindComponent(const std::string& Name) const {
  // Unnamed components would otherwise match an empty name.
  if (Name.empty()) return nullptr;
  for (TComponent* c : FComponents)
    if (SameTextAscii(c->FName, Name)) return c;
  return nullptr;
}

bool IsValidIdent(const std::string& Name) {
  if (Name.empty()) return false;
  // Plain ASCII ranges keep the result independent of the locale; the bytes of an accented UTF-8
  // letter fall outside them.
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!alpha(Name[0])) return false;
  return std::all_of(Name.begin() + 1, Name.end(), [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); });
}

void TComponent::SetName(const std::string& NewName) {
  // An exact comparison, so a change of case alone still goes through to ChangeName.
  if (FName == NewName) return;
  if (!NewName.empty() && !IsValidIdent(NewName)) throw EDatabaseError(FormatText(SInvalidName, {NewName}));
  // A component without an owner checks the new name against the components it owns itself.
  if (FOwner != nullptr)
    FOwner->ValidateRename(this, FName, NewName);
  else
    ValidateRename(nullptr, FName, NewName);
  ChangeName(NewName);
}

void TComponent::ValidateRename(TComponent* AComponent, const std::string& CurName, const std::string& NewName) {
  // Any number of components may be unnamed, and renaming "button1" to "Button1" is no clash with
  // itself.
  if (NewName.empty() || SameTextAscii(CurName, NewName)) return;
  TComponent* taken = FindComponent(NewName);
  if (taken != nullptr && taken != AComponent) throw EDatabaseError(FormatText(SDuplicateName, {NewName}));
}

void TComponent::Loading() {
  FComponentState.Include(csLoading);
  FComponentState.Include(csReading);
}

void TComponent::Loaded() {
  FComponentState.Exclude(csLoading);
  FComponentState.Exclude(csReading);
}

void TComponent::SetStateRecursive(TComponentStateItem Item, bool Value) {
  if (Value)
    FComponentState.Include(Item);
  else
    FComponentState.Exclude(Item);
  for (TComponent* c : FComponents) c->SetStateRecursive(Item, Value);
}

void TComponent::SetDesigning(bool Value) { SetStateRecursive(csDesigning, Value); }

void TComponent::Destroying() {
  // Owned components were marked together with their owner, so their own destructors stop here
  // instead of walking the subtree again.
  if (FComponentState.Contains(csDestroying)) return;
  SetStateRecursive(csDestroying, true);
}

void TComponent::FreeNotification(TComponent* AComponent) {
  if (AComponent == nullptr || AComponent == this) return;
  FComponentState.Include(csFreeNotification);
  if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent) == FFreeNotifies.end())
    FFreeNotifies.push_back(AComponent);
  // The link is kept on both sides, so whichever component goes first can find the other and
  // remove itself there. Each side is searched first, so a repeated request adds no second entry.
  if (std::find(AComponent->FFreeNotifies.begin(), AComponent->FFreeNotifies.end(), this) ==
      AComponent->FFreeNotifies.end())
    AComponent->FFreeNotifies.push_back(this);
}

void TComponent::RemoveNotifiee(TComponent* AComponent) {
  FFreeNotifies.erase(std::remove(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent), FFreeNotifies.end());
}

void TComponent::RemoveFreeNotification(TComponent* AComponent) {
  if (AComponent == nullptr) return;
  RemoveNotifiee(AComponent);
  AComponent->RemoveNotifiee(this);
}

void TComponent::InsertComponent(TComponent* AComponent) {
  if (AComponent == nullptr || AComponent->FOwner == this) return;
  if (AComponent->FOwner != nullptr) AComponent->FOwner->RemoveComponent(AComponent);
  // The empty current name keeps ValidateRename from taking its same-name shortcut. The component
  // is not in the list yet, so a match is another component.
  ValidateRename(AComponent, std::string(), AComponent->FName);
  ValidateInsert(AComponent);
  AComponent->FOwner = this;
  FComponents.push_back(AComponent);
  // A component that joins an owner being designed takes over that state, along with everything it
  // owns.
  if (IsDesigning()) AComponent->SetDesigning(true);
  Notification(AComponent, opInsert);
}

void TComponent::RemoveComponent(TComponent* AComponent) {
  auto it = std::find(FComponents.begin(), FComponents.end(), AComponent);
  if (it == FComponents.end()) return;
  // Sent before the unlinking, so the handlers still see the component in the list and its Owner
  // set.
  Notification(AComponent, opRemove);
  // The notification may have changed the list.
  it = std::find(FComponents.begin(), FComponents.end(), AComponent);
  if (it != FComponents.end()) FComponents.erase(it);
  AComponent->FOwner = nullptr;
}

void TComponent::Notification(TComponent* AComponent, TOperation Operation) {
  // Unlinks both sides, so a component that has left is not told again through the free
  // notifications.
  if (Operation == opRemove && AComponent != nullptr) RemoveFreeNotification(AComponent);
  // A copy: a component told may free others of the list.
  std::vector<TComponent*> owned = FComponents;
  for (TComponent* c : owned) {
    if (c == AComponent) continue;
    // Looks the pointer up by address in the live list before using it, since an earlier call in
    // this loop may have freed it.
    if (std::find(FComponents.begin(), FComponents.end(), c) != FComponents.end()) c->Notification(AComponent, Operation);
  }
}

void TComponent::DefineProperties(TFiler&) {}

bool WriteBinaryProperty(TComponent& Component, const std::string& Name, TStream& Stream, TPersistent* Ancestor) {
  CollectingFiler filer(Ancestor);
  Component.DefineProperties(filer);
  const auto* d = filer.Find(Name);
  // The write procedure is not run when HasData is false, so the stream stays untouched.
  if (d == nullptr || !d->HasData || !d->Write) return false;
  d->Write(Stream);
  return true;
}

bool ReadBinaryProperty(TComponent& Component, const std::string& Name, TStream& Stream) {
  CollectingFiler filer;
  Component.DefineProperties(filer);
  const auto* d = filer.Find(Name);
  // HasData does not matter here: it speaks of writing, and a component with nothing to write can
  // still be filled.
  if (d == nullptr || !d->Read) return false;
  d->Read(Stream);
  return true;
}

std::vector<std::string> StoredBinaryProperties(TComponent& Component, TPersistent* Ancestor) {
  // The ancestor lets a component report no data for a value that equals the inherited one.
  CollectingFiler filer(Ancestor);
  Component.DefineProperties(filer);
  std::vector<std::string> names;
  for (const auto& d : filer.Definitions)
    if (d.HasData) names.push_back(d.Name);
  return names;
}

}  // namespace platform
