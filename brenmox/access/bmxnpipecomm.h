#pragma once
// The messages between a Brenmox client and a database server: the
// formatter that writes and reads the fields of one message, the client end
// of the server's pipe, and the server end (used by test servers only).
//
// Fields on the wire (docs/formats/brenmox-remote-protocol.md): integers
// little-endian, no padding; texts and blocks with a 32-bit length (16-bit
// texts count code units); zero-terminated texts; raw bytes. Every read
// that finds fewer bytes than it needs raises platform::Exception
// "Cannot read". A text or block cut to the caller's maximum is still
// skipped whole, so the next field is read from its place.
//
// Nothing here locks: a formatter, its buffer and a pipe belong to one
// remote session, used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ipc.h"

namespace brenmox {

// A message in memory: the bytes, how many of them count, and where the
// formatter stands. Its capacity never shrinks.
struct TBmxMessage {
  std::vector<uint8_t> Bytes;
  std::size_t Size = 0;
  std::size_t Position = 0;
};

class TBmxFormatter {
public:
  explicit TBmxFormatter(TBmxMessage& message) : M(message) {}

  void WriteInt16(int16_t value);
  void WriteWord(uint16_t value);
  void WriteInt32(int32_t value);
  void WriteLPAnsiString(std::string_view text);
  void WriteLPWideString(std::u16string_view text);
  void WriteLPData(const void* data, int32_t count);
  void WriteData(const void* data, std::size_t count);
  void WritePAnsiChar(std::string_view text);
  void WritePWideChar(std::u16string_view text);

  int16_t ReadInt16();
  uint16_t ReadWord();
  int32_t ReadInt32();
  // A whole text (empty for a length of 0 or less).
  std::string ReadAnsiString();
  std::u16string ReadWideString();
  // At most maximum characters (code units) into buffer, then a 0; buffer
  // may be null (the text is only skipped). Returns the units stored.
  int32_t ReadLPAnsiString(char* buffer, int32_t maximum);
  int32_t ReadLPWideString(char16_t* buffer, int32_t maximum);
  // At most maximum bytes into buffer (may be null); returns that number.
  int32_t ReadLPData(void* buffer, int32_t maximum);
  void ReadData(void* buffer, int32_t count);
  std::string GetPAnsiChar();
  std::u16string GetPWideChar();
  void Skip(int32_t count);

  std::size_t Remaining() const noexcept { return M.Size - M.Position; }

private:
  // Raises "Cannot read" unless count bytes are left.
  const uint8_t* Take(std::size_t count);
  uint8_t* Put(std::size_t count);
  // The 32-bit length of a text or block and its bytes, checked whole.
  const uint8_t* TakeField(std::size_t unitSize, int32_t& units);

  TBmxMessage& M;
};

// The client end of a server's pipe `\\server\pipe\NAME`: the socket NAME
// of the server's private directory (platform/ipc.h).
class TBmxClientNamedPipe {
public:
  TBmxClientNamedPipe(std::string server, std::string pipeName)
      : Server(std::move(server)), PipeName(std::move(pipeName)) {}

  // Raises with the system's message; the server name must be plain.
  void Connect() { Pipe.Connect(Server, PipeName); }
  void Disconnect() noexcept { Pipe.Disconnect(); }
  bool Connected() const noexcept { return Pipe.Connected(); }
  // One message whole (platform::IpcMessageTooLarge when it cannot go).
  void SendBuffer(const TBmxMessage& message) { Pipe.Send(message.Bytes.data(), message.Size); }
  // One reply whole into message (grown to fit): its length, 0 when the
  // server closed. Raises "Timeout while waiting for response".
  std::size_t ReceiveBuffer(TBmxMessage& message);
  void SetTimeout(uint32_t milliseconds) noexcept { Pipe.SetTimeout(milliseconds); }

private:
  std::string Server;
  std::string PipeName;
  platform::IpcClient Pipe;
};

// The server end: listens on the socket NAME in the private directory of
// the server name given; one client at a time.
class TBmxServerNamedPipe {
public:
  TBmxServerNamedPipe(std::string server, std::string pipeName)
      : Server(std::move(server)), PipeName(std::move(pipeName)) {}

  void Open() { Pipe.Open(Server, PipeName); }
  // Waits for a client of our own user; false when none came in time.
  bool Wait(int timeoutMs) { return Pipe.WaitForClient(timeoutMs); }
  // The message's length, 0 for none in time, -1 when longer than the
  // buffer, -2 when the client has gone.
  int64_t ReceiveBuffer(void* buffer, std::size_t maximum, int timeoutMs) {
    return Pipe.Receive(buffer, maximum, timeoutMs);
  }
  void SendBuffer(const void* data, std::size_t count) { Pipe.Send(data, count); }
  bool TestAlive() const noexcept { return Pipe.TestAlive(); }
  void Close() noexcept { Pipe.Close(); }

private:
  std::string Server;
  std::string PipeName;
  platform::IpcServerEnd Pipe;
};

}  // namespace brenmox
