#pragma once
// Components: objects with an owner that frees them, a name unique among
// the owner's components, a state (loading, designing, destroying) and
// notifications when components they refer to come or go.
//
// Ownership: a component with an owner is freed by it; freeing a component
// earlier takes it out of its owner. A descendant that must undo work
// through its own virtual operations (closing a data set or a connection)
// does so in its own destructor: by the time ~TComponent runs, the
// overrides of the descendants are gone.
//
// There is no form streaming. Code that builds a component the way a form
// would calls Loading(), sets the properties and calls Loaded(); values a
// component must only remember while loading (an Active or Connected
// flag) are applied by Loaded. Binary properties that a component defines
// (DefineProperties) are written and read on a stream explicitly, by name.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/db/classes.h"
#include "platform/db/smallset.h"

namespace platform {

class TStream;
class TComponent;

enum TOperation : uint8_t { opInsert, opRemove };

enum TComponentStateItem : uint8_t { csLoading, csReading, csWriting, csDestroying, csDesigning, csFreeNotification };
using TComponentState = TSet<TComponentStateItem>;

// What DefineProperties is given: a component names each binary property
// with the procedures that read and write its bytes and says whether it
// has anything to write. Ancestor is the component of an inherited form
// whose values count as defaults, or nullptr.
class TFiler {
public:
  using TStreamProc = std::function<void(TStream& Stream)>;
  explicit TFiler(TPersistent* Ancestor = nullptr) : FAncestor(Ancestor) {}
  virtual ~TFiler() = default;
  TPersistent* Ancestor() const { return FAncestor; }
  virtual void DefineBinaryProperty(const std::string& Name, TStreamProc ReadData, TStreamProc WriteData,
                                    bool HasData) = 0;

private:
  TPersistent* FAncestor;
};

class TComponent : public TPersistent {
public:
  explicit TComponent(TComponent* Owner);
  ~TComponent() override;

  TComponent* Owner() const { return FOwner; }
  int32_t ComponentCount() const { return static_cast<int32_t>(FComponents.size()); }
  TComponent* Components(int32_t Index) const;
  // The position among the owner's components, -1 without owner.
  int32_t ComponentIndex() const;
  // The owned component of that name (ignoring case), or nullptr.
  TComponent* FindComponent(const std::string& Name) const;

  const std::string& Name() const { return FName; }
  // Checks the name (a valid identifier, unique among the owner's
  // components, ignoring case) with the owner's ValidateRename, then
  // renames (ChangeName). Descendants that follow their name override it.
  virtual void SetName(const std::string& NewName);

  TComponentState ComponentState() const { return FComponentState; }
  bool IsLoading() const { return FComponentState.Contains(csLoading); }
  bool IsDesigning() const { return FComponentState.Contains(csDesigning); }
  bool IsDestroying() const { return FComponentState.Contains(csDestroying); }

  // The component (and what it owns) is being read: properties are only
  // remembered until Loaded.
  void Loading();
  // Ends loading of this component; descendants apply what they remembered
  // after calling the base.
  virtual void Loaded();
  // Marks the component and what it owns as being designed.
  void SetDesigning(bool Value);
  // Marks the component and what it owns as going away.
  void Destroying();

  // AComponent tells this one when it is freed (Notification with
  // opRemove), and this one tells AComponent when it is freed.
  void FreeNotification(TComponent* AComponent);
  void RemoveFreeNotification(TComponent* AComponent);

  void InsertComponent(TComponent* AComponent);
  void RemoveComponent(TComponent* AComponent);

  // AComponent joined (opInsert) or is leaving (opRemove) this component's
  // owner, or is a component this one asked to be told about. The base
  // drops a free notification of a component that goes and passes the
  // news on to the components it owns.
  virtual void Notification(TComponent* AComponent, TOperation Operation);

  // Names the binary properties of the component to the filer.
  virtual void DefineProperties(TFiler& Filer);

protected:
  // Raises when NewName is taken among this component's components
  // (another than AComponent).
  virtual void ValidateRename(TComponent* AComponent, const std::string& CurName, const std::string& NewName);
  virtual void ChangeName(const std::string& NewName) { FName = NewName; }
  virtual void ValidateInsert(TComponent*) {}
  TPersistent* GetOwner() const override { return FOwner; }

private:
  void SetStateRecursive(TComponentStateItem Item, bool Value);
  void RemoveNotifiee(TComponent* AComponent);

  TComponent* FOwner = nullptr;
  std::string FName;
  TComponentState FComponentState;
  std::vector<TComponent*> FComponents;
  std::vector<TComponent*> FFreeNotifies;
};

// Whether Name is an identifier: a letter or '_', then letters, digits and
// '_' (ASCII).
bool IsValidIdent(const std::string& Name);

// Writes the bytes of the binary property Name of Component to Stream.
// False (nothing written) when the component defines no such property or
// has no data for it (with Ancestor as the filer's ancestor).
bool WriteBinaryProperty(TComponent& Component, const std::string& Name, TStream& Stream,
                         TPersistent* Ancestor = nullptr);
// Gives Stream (from its position) to the read procedure of the binary
// property Name; false when the component defines no such property.
bool ReadBinaryProperty(TComponent& Component, const std::string& Name, TStream& Stream);
// The names of the binary properties that have data to write.
std::vector<std::string> StoredBinaryProperties(TComponent& Component, TPersistent* Ancestor = nullptr);

}  // namespace platform
