/*
 * Holds the single set of table callbacks and implements the plain BLOB stream, which forwards
 * reads, writes, seeks and sizes to the compressed stream it owns and adds a modified flag.
 */
#include "valdrin/storage/vldtableservices.h"

#include <utility>

namespace valdrin {

namespace {

TVldTableServices& Services() {
  // Built on the first call, so a registration made during another file's static initialisation
  // still finds it constructed.
  static TVldTableServices services;
  return services;
}

}  // namespace

// Replaces the whole set: a callback left empty in Value also clears one registered earlier.
void SetVldTableServices(TVldTableServices Value) { Services() = std::move(Value); }
const TVldTableServices& VldTableServices() { return Services(); }

TVldTableBlobStream::TVldTableBlobStream(int32_t FieldNo, TVldBLOBOpenMode OpenMode,
                                         std::unique_ptr<TVldCompressedBLOBStream> Blob,
                                         std::unique_ptr<TVldStream> Data)
    : FieldNo(FieldNo), OpenMode(OpenMode), Data(std::move(Data)), Blob(std::move(Blob)) {}

TVldTableBlobStream::~TVldTableBlobStream() = default;

int64_t TVldTableBlobStream::Read(void* Buffer, int64_t Count) { return Blob->Read(Buffer, Count); }

int64_t TVldTableBlobStream::Write(const void* Buffer, int64_t Count) {
  // Set before the call, so a write that throws or stores nothing still counts as a change.
  Modified = true;
  return Blob->Write(Buffer, Count);
}

int64_t TVldTableBlobStream::Seek(int64_t Offset, uint16_t Origin) { return Blob->Seek(Offset, Origin); }

void TVldTableBlobStream::SetSize(int64_t NewSize) {
  Modified = true;
  Blob->SetSize(NewSize);
}

int64_t TVldTableBlobStream::GetSize() { return Blob->GetSize(); }

int64_t TVldTableBlobStream::GetBlockCount() { return Blob->GetDescriptor().BlockCount; }

int64_t TVldTableBlobStream::GetUncompressedSize() { return Blob->GetSize(); }

}  // namespace valdrin
