// The stored form of a parameter list: every kind of value reads back as
// it was written and writes again byte for byte, the signature the caller
// gives is the one written and the only one read, and a damaged form is
// refused without touching the list.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "platform/db/paramdata.h"
#include "platform/db/tests/paramdata_cases.h"

namespace platform {
namespace {

std::string StoredBytesOf(const TParams& Params, const char (&Signature)[5]) {
  TMemoryStream stream;
  WriteParamData(Params, stream, Signature);
  return std::string(reinterpret_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
}

// The message of the EParamDataError F raises, "(none)" when it raises none.
std::string ParamDataErrorOf(const std::function<void()>& F) {
  try {
    F();
  } catch (const EParamDataError& e) {
    return e.GetMessage();
  }
  return "(none)";
}

TEST(ParamData, EveryKindOfValueReadsBackAndWritesTheSameBytes) {
  TParams params;
  testing::FillEveryParamKind(params);
  const std::string bytes = StoredBytesOf(params, "ABC1");

  TMemoryStream stream;
  stream.WriteBuffer("junk", 4);  // reading starts at the stream's position
  stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  stream.SetPosition(4);
  TParams back;
  back.CreateParam(ftInteger, "replaced", ptInput);
  ReadParamData(stream, back, "ABC1");
  EXPECT_TRUE(back.IsEqual(params));
  EXPECT_EQ(StoredBytesOf(back, "ABC1"), bytes);

  TParams none;
  EXPECT_EQ(StoredBytesOf(none, "ABC1"), std::string("ABC1\0\0\0\0", 8));
}

TEST(ParamData, TheLayoutIsLittleEndianAfterTheCallersSignature) {
  TParams params;
  TParam* p = params.CreateParam(ftInteger, "n", ptInputOutput);
  p->SetAsInteger(0x01020304);
  const std::string body(
      "\x01\0\0\0"               // one parameter
      "\x01\0\0\0n"              // its name
      "\x03\x03\x01"             // ftInteger, ptInputOutput, bound
      "\x03\0\x04\x03\x02\x01",  // an integer
      18);
  EXPECT_EQ(StoredBytesOf(params, "VPD1"), "VPD1" + body);
  EXPECT_EQ(StoredBytesOf(params, "BPD1"), "BPD1" + body);
}

TEST(ParamData, DamagedFormsAreRefusedAndTheListIsKept) {
  TParams params;
  params.CreateParam(ftString, "name", ptInput)->SetAsString("abc");
  const std::string bytes = StoredBytesOf(params, "ABC1");
  std::string hugeCount = bytes;
  hugeCount[7] = '\x7f';
  std::string badDirection = bytes;
  badDirection[4 + 4 + 4 + 4 + 1] = 5;
  struct Case {
    const char* Name;
    std::string Bytes;
    const char* Message;
  };
  const Case cases[] = {
      {"another engine's signature", "XYZ1" + bytes.substr(4), "Parameter data is damaged: no parameter data"},
      {"shorter than a signature", "AB", "Parameter data is damaged: it ends early"},
      {"cut by one byte", bytes.substr(0, bytes.size() - 1), "Parameter data is damaged: a count beyond its bytes"},
      {"a byte too many", bytes + "x", "Parameter data is damaged: bytes after the last parameter"},
      {"a count beyond its bytes", hugeCount, "Parameter data is damaged: a count beyond its bytes"},
      {"an unknown direction", badDirection, "Parameter data is damaged: an unknown parameter direction"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TParams target;
    target.CreateParam(ftInteger, "kept", ptInput)->SetAsInteger(5);
    TMemoryStream stream;
    stream.WriteBuffer(c.Bytes.data(), static_cast<int64_t>(c.Bytes.size()));
    stream.SetPosition(0);
    EXPECT_EQ(ParamDataErrorOf([&] { ReadParamData(stream, target, "ABC1"); }), c.Message);
    ASSERT_EQ(target.Count(), 1);
    EXPECT_EQ(target[0]->Name, "kept");
    EXPECT_EQ(target[0]->AsInteger(), 5);
  }
}

TEST(ParamData, ArraysNestedTooDeepAreNotWritten) {
  Variant deep = Variant(int32_t{1});
  for (int i = 0; i < 9; ++i) deep = Variant::FromArray({deep});
  TParams params;
  params.CreateParam(ftUnknown, "deep", ptInput)->SetValue(deep);
  TMemoryStream stream;
  EXPECT_EQ(ParamDataErrorOf([&] { WriteParamData(params, stream, "ABC1"); }),
            "Parameter data is damaged: arrays nested too deep");
  EXPECT_EQ(stream.Size(), 0) << "nothing is written of a list that cannot be stored";
}

}  // namespace
}  // namespace platform
