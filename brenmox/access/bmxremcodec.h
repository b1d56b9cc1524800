#pragma once
// The command table of the remote protocol, shared by the client (the
// remote session) and the test servers: one row per command code with the
// fields of its request and of its reply, written as short tokens over the
// arguments a1..a12 of the interface function that the row serves. The
// table and its tokens are described in docs/formats/brenmox-remote-protocol.md.
//
// Request tokens:  S  R<n>  T<n>  i16:<n>  u16:<n>  flag:<n>  i32:<n>
//   A8:<n>  A16:<n>  Z8:<n>  db:<n> (database part of a location); an A16
//   argument whose value is above 0 travels as that many code units, zeros
//   included, instead of up to its zero
//   Blk:<n>:<len> (32-bit length, then the bytes at an; with a #constant
//   that is an interface record's size, the record written field by field,
//   bmxremrecords.h)
//   Raw:<n>:<len> (the bytes alone)  Arr16:<n>:<count> (i32 count, i16 each)
//   ArrT:<n>:<count> (i32 count, each a table handle in its server form)
//   Recs:<n>:<count>:#<size> (count records of size bytes, no length)
//   Len1:<n> (i16 length of the text an, plus 1)
// A <len>/<count> is an argument number or #constant.
// Reply tokens, after the header: the result r16 | r32 | r16R (a relation
// handle) | r16T (a table or statement handle), then
//   A8><n>:<max>  A16><n>:<max>  Blk><n>:<max>  i16><n>  i32><n>
//   bool><n> (u16, true when 1, into a byte)
// where <max> is an argument number, #constant, r<n> (at most the result
// and at most an), and a trailing ? means "only when the maximum is above 0".
//
// Nothing here locks; the table is constant.

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <type_traits>
#include <vector>

#include "brenmox/access/bmxnpipecomm.h"

namespace brenmox::bmxremote {

struct TCommandRow {
  uint16_t Code;
  const char* Function;
  const char* Request;
  const char* Reply;
};

auto CommandRows() -> const std::vector<TCommandRow>&;
// nullptr for a code without a row.
auto FindCommandRow(uint16_t code) -> const TCommandRow*;

// One argument of an interface function as the codec sees it: an integer,
// or a pointer (texts, records, output buffers). Index 0 is unused, so that
// Args[n] is an.
struct TRemoteArg {
  int64_t Value = 0;
  void* Pointer = nullptr;
};
using TRemoteArgs = std::array<TRemoteArg, 13>;

template <class T>
TRemoteArg ToArg(T value) {
  TRemoteArg a;
  if constexpr (std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>)
    (void)value;  // callbacks stay with the caller: nothing of them travels
  else if constexpr (std::is_pointer_v<T>)
    a.Pointer = const_cast<void*>(static_cast<const void*>(value));
  else
    a.Value = int64_t(value);
  return a;
}

// The handle forms both ways (S the server's session handle, C the client's).
int16_t ServerHandle(int16_t h);
int16_t ServerRltnHdl(int16_t serverSession, int16_t h);
int16_t ClientHandle(int16_t clientSession, int16_t h);
int16_t ClientRltnHdl(int16_t clientSession, int16_t h);

// --- Client side -------------------------------------------------------------------------------

// Writes the row's request fields (after the header).
void EncodeRequest(TBmxFormatter& f, const TCommandRow& row, const TRemoteArgs& args, int16_t serverSession);
// Reads the result and the output fields after the header. With store
// false nothing is written anywhere (a first pass proves the reply whole);
// raises "Cannot read" for a reply shorter than its fields. Returns the
// result in its client form.
int32_t DecodeReply(TBmxFormatter& f, const TCommandRow& row, TRemoteArgs& args, int16_t clientSession, bool store);

// --- Server side -------------------------------------------------------------------------------

// The arguments of one request as a server decodes them, with the storage
// its texts, records and output buffers live in.
struct TServerCall {
  TRemoteArgs Args;
  uint32_t Sent = 0;  // bit n: an came in the request
  std::deque<std::vector<uint8_t>> Storage;
  std::deque<std::u16string> WideStorage;
  std::deque<std::string> TextStorage;
};

// Decodes the request fields and prepares the output buffers of the reply;
// raises "Cannot read" for a short request.
void DecodeRequest(TBmxFormatter& f, const TCommandRow& row, TServerCall& call);
// Writes the result and the output fields after the header.
void EncodeReply(TBmxFormatter& f, const TCommandRow& row, TServerCall& call, int32_t result);

// Outputs of the server are cut to this many units when the request does
// not bound them.
inline constexpr int32_t UnboundedOutput = 32767;

}  // namespace brenmox::bmxremote
