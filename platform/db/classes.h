#pragma once
// The roots of the data-access classes: TObject (a class name for
// messages), TPersistent (Assign), the notify event, and collections of
// owned items with stable IDs (TCollection, TOwnedCollection).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class TObject {
public:
  TObject() = default;
  virtual ~TObject();
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;

  // The most derived class's name without its namespaces
  // ("TIntegerField"), for messages.
  std::string ClassName() const;
};

using TNotifyEvent = std::function<void(TObject* Sender)>;

class TPersistent : public TObject {
public:
  // Copies what Source holds into this object. The base asks Source to
  // assign itself (AssignTo); a pair that knows nothing of each other
  // raises EConvertError "Cannot assign a X to a Y".
  virtual void Assign(TPersistent* Source);

protected:
  virtual void AssignTo(TPersistent* Dest);
  // The object this one belongs to, for names and notifications.
  virtual TPersistent* GetOwner() const { return nullptr; }
};

class TCollection;

// One element of a collection. Its ID is given once by the collection and
// never reused there, so that a reference by ID survives moves and
// deletions of other items.
class TCollectionItem : public TPersistent {
public:
  explicit TCollectionItem(TCollection* Collection) : FCollection(Collection) {}

  TCollection* Collection() const { return FCollection; }
  int32_t ID() const { return FID; }
  // The item's position; -1 while it is not in the collection yet.
  int32_t Index() const;
  // Moves the item to position Value (clamped to the collection).
  virtual void SetIndex(int32_t Value);
  virtual std::string GetDisplayName() const { return ClassName(); }

protected:
  // Tells the collection that this item (or, with AllItems, every item)
  // changed.
  void Changed(bool AllItems);
  TPersistent* GetOwner() const override;

private:
  friend class TCollection;
  TCollection* FCollection;
  int32_t FID = -1;
};

enum TCollectionNotification : uint8_t { cnAdded, cnDeleting };

// Items belong to the collection and are freed with it. Changes are
// reported through Update (nullptr for "all items"), suppressed between
// BeginUpdate and EndUpdate, which reports once at the end.
class TCollection : public TPersistent {
public:
  TCollection() = default;
  ~TCollection() override;

  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  // EListError for an index outside the items.
  TCollectionItem* GetItem(int32_t Index) const;
  TCollectionItem* Add();
  TCollectionItem* Insert(int32_t Index);
  void Delete(int32_t Index);
  // Frees the item, which must belong to this collection.
  void Remove(TCollectionItem* Item);
  void Clear();
  TCollectionItem* FindItemID(int32_t ID) const;
  void Move(int32_t FromIndex, int32_t ToIndex);

  void BeginUpdate();
  void EndUpdate();
  int32_t UpdateCount() const { return FUpdateCount; }

  // From another collection: the items are replaced by copies, each made
  // by Add and filled by the new item's Assign.
  void Assign(TPersistent* Source) override;

protected:
  // A new item of the collection's kind, not yet in the collection.
  virtual std::unique_ptr<TCollectionItem> NewItem() = 0;
  virtual void Update(TCollectionItem* Item);
  virtual void Notify(TCollectionItem* Item, TCollectionNotification Action);
  void Changed();

private:
  friend class TCollectionItem;
  std::vector<std::unique_ptr<TCollectionItem>> FItems;
  int32_t FNextID = 0;
  int32_t FUpdateCount = 0;
};

// A collection that names the object it belongs to (a data set for its
// field and index definitions).
class TOwnedCollection : public TCollection {
public:
  explicit TOwnedCollection(TPersistent* Owner) : FOwner(Owner) {}
  TPersistent* Owner() const { return FOwner; }

protected:
  TPersistent* GetOwner() const override { return FOwner; }

private:
  TPersistent* FOwner;
};

}  // namespace platform
