#pragma once
// A connection component: Connected with Open and Close, the before and
// after events around DoConnect and DoDisconnect, and the clients (data
// sets, mostly) registered with it.
//
// Connecting runs BeforeConnect, DoConnect, tells the clients, then
// AfterConnect; disconnecting runs BeforeDisconnect, tells the clients,
// DoDisconnect, then AfterDisconnect. While the component is loading,
// Connected is only remembered and Loaded applies it. A descendant that is
// connected when freed disconnects in its own destructor.

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/db/component.h"

namespace platform {

class TDataSet;

using TConnectChangeEvent = std::function<void(TObject* Sender, bool Connecting)>;

class TCustomConnection : public TComponent {
public:
  explicit TCustomConnection(TComponent* Owner) : TComponent(Owner) {}

  void Open() { SetConnected(true); }
  void Close() { SetConnected(false); }
  bool Connected() const { return GetConnected(); }
  virtual void SetConnected(bool Value);
  void Loaded() override;

  // Clients are not owned; a data set among them is counted in DataSets.
  virtual void RegisterClient(TObject* Client, TConnectChangeEvent Event = {});
  virtual void UnRegisterClient(TObject* Client);
  int32_t DataSetCount() const;
  TDataSet* DataSets(int32_t Index) const;
  int32_t ClientCount() const { return static_cast<int32_t>(FClients.size()); }

  TNotifyEvent BeforeConnect, AfterConnect, BeforeDisconnect, AfterDisconnect;

protected:
  virtual bool GetConnected() const { return false; }
  virtual void DoConnect() {}
  virtual void DoDisconnect() {}
  void SendConnectEvent(bool Connecting);
  bool StreamedConnected = false;

private:
  struct Client {
    TObject* Object;
    TConnectChangeEvent Event;
  };
  std::vector<Client> FClients;
};

}  // namespace platform
