/*
 * Switches a connection on and off through the virtual DoConnect and DoDisconnect, and keeps the
 * list of clients to be told. Clients hear of a connect after it is made and of a disconnect
 * before it happens, so the connection is up for them both times.
 */
#include "platform/db/connection.h"

#include <algorithm>

#include "platform/db/dataset.h"
#include "platform/db/dberrors.h"

namespace platform {

void TCustomConnection::SetConnected(bool Value) {
  if (IsLoading()) {
    StreamedConnected = Value;
    return;
  }
  // Asking for the current state fires no events, so Open and Close may be repeated.
  if (Value == GetConnected()) return;
  if (Value) {
    if (BeforeConnect) BeforeConnect(this);
    DoConnect();
    SendConnectEvent(true);
    if (AfterConnect) AfterConnect(this);
  } else {
    if (BeforeDisconnect) BeforeDisconnect(this);
    SendConnectEvent(false);
    DoDisconnect();
    if (AfterDisconnect) AfterDisconnect(this);
  }
}

void TCustomConnection::Loaded() {
  // Must come first: while csLoading is set, SetConnected would just remember the value again.
  TComponent::Loaded();
  if (StreamedConnected) {
    StreamedConnected = false;
    SetConnected(true);
  }
}

void TCustomConnection::RegisterClient(TObject* Client, TConnectChangeEvent Event) {
  for (const auto& c : FClients)
    if (c.Object == Client) return;
  FClients.push_back({Client, std::move(Event)});
}

void TCustomConnection::UnRegisterClient(TObject* Client) {
  FClients.erase(std::remove_if(FClients.begin(), FClients.end(), [&](const auto& c) { return c.Object == Client; }),
                 FClients.end());
}

int32_t TCustomConnection::DataSetCount() const {
  return static_cast<int32_t>(std::count_if(FClients.begin(), FClients.end(), [](const auto& c) {
    return dynamic_cast<TDataSet*>(c.Object) != nullptr;
  }));
}

TDataSet* TCustomConnection::DataSets(int32_t Index) const {
  int32_t i = 0;
  for (const auto& c : FClients)
    if (auto* ds = dynamic_cast<TDataSet*>(c.Object)) {
      // Index counts data sets alone: with clients data set A, another object, data set B, index 1
      // gives B.
      if (i == Index) return ds;
      ++i;
    }
  throw EListError(FormatText(SListIndexError, {std::to_string(Index)}));
}

void TCustomConnection::SendConnectEvent(bool Connecting) {
  // A copy: a client may unregister itself while it is told.
  std::vector<Client> clients = FClients;
  for (const auto& c : clients)
    if (c.Event) c.Event(this, Connecting);
}

}  // namespace platform
