/*
 * Loads a small library through DynamicLibrary and follows it from the directory search through
 * symbol lookup to unloading, reading failures back from GetLastError and GetErrorText. The build
 * supplies the library's directory and file name as macros. IsMapped asks the system loader
 * whether the library is in the process, so the ownership test does not rest on the class's own
 * answers. That test needs the library unmapped when it starts, so a test here must not leave a
 * handle behind.
 */
#include "platform/dynlib.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/lasterror.h"
#include "platform/tests/scratch_dir.h"

namespace {

using platform::DynamicLibrary;
using platform::testing::ScratchDir;

// Where the build put the sample library, and its file name.
const std::string kSampleDir = TESS_DYNLIB_SAMPLE_DIR;
const std::string kSampleName = TESS_DYNLIB_SAMPLE_NAME;

// Whether the file is mapped into the process now.
bool IsMapped(const std::string& path) {
  // RTLD_NOLOAD gives a handle only if the library is already resident, so asking the question
  // does not load it.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return false;
  // A successful probe still adds a reference. Without this dlclose the probe would keep the
  // library mapped, and later checks would see its own doing.
  dlclose(handle);
  return true;
}

TEST(DynlibLoad, LoadsByNameFromItsDirectoryAndCallsASymbol) {
  ScratchDir empty;
  DynamicLibrary library;
  // The empty directory comes first, so the search has to go on past a directory that lacks the
  // file.
  ASSERT_TRUE(library.Load(kSampleName, {empty.Path, kSampleDir})) << library.GetErrorText();
  EXPECT_TRUE(library.IsLoaded());
  EXPECT_EQ(library.GetPath(), kSampleDir + "/" + kSampleName);
  EXPECT_TRUE(library.GetErrorText().empty());

  // The template argument has to match the definition in the sample library; a looked-up C symbol
  // carries no type to check it against.
  auto add = library.GetFunction<int(int, int)>("tess_sample_add");
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add(40, 2), 42);
  auto name = library.GetFunction<const char*()>("tess_sample_name");
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name(), "sample");
}

TEST(DynlibLoad, FindsTheNameIgnoringCaseAsWindowsDoes) {
  std::string upper = kSampleName;
  // toupper is undefined for negative values other than EOF, which a plain char may hold, hence
  // the cast to unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A name without lower-case letters would make the test prove nothing.
  ASSERT_NE(upper, kSampleName);
  DynamicLibrary library;
  ASSERT_TRUE(library.Load(upper, {kSampleDir})) << library.GetErrorText();
  EXPECT_EQ(library.GetPath(), kSampleDir + "/" + kSampleName);
}

TEST(DynlibLoad, RefusesNamesThatAreNotPlain) {
  // The explicit length 7 keeps the NUL and what follows it inside the string. 256 characters is
  // one more than the longest name accepted below.
  const std::vector<std::string> names = {
      "",          ".",         "..",       "../" + kSampleName, "sub/" + kSampleName,
      "sub\\lib.so", "/lib.so", "C:lib.dll", "lib so",          "lib\x01.so",
      std::string("lib\0.so", 7), std::string(256, 'a'), "lib\xE4.so",
  };
  ScratchDir dir;
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
  for (const std::string& name : names) {
    EXPECT_FALSE(platform::IsPlainLibraryName(name)) << name;
    DynamicLibrary library;
    // Cleared on each turn, so an error left by the previous name cannot satisfy the check.
    platform::SetLastError(0);
    EXPECT_FALSE(library.Load(name, {kSampleDir, dir.Path})) << name;
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_NAME) << name;
    EXPECT_FALSE(library.IsLoaded());
    EXPECT_FALSE(library.GetErrorText().empty());
  }
  const std::vector<std::string> plain = {"a", "lib-x_1.so.6", ".hidden", "a..b", std::string(255, 'a')};
  for (const std::string& name : plain) {
    EXPECT_TRUE(platform::IsPlainLibraryName(name)) << name;
  }
}

TEST(DynlibLoad, RefusesADirectoryHoldingANul) {
  // Cut at the NUL, the first would be the sample's own directory.
  for (const std::string& directory : {kSampleDir + std::string("\0/elsewhere", 11), std::string("\0", 1)}) {
    DynamicLibrary library;
    platform::SetLastError(0);
    // The second directory does hold the library, so one bad directory refuses the whole call
    // instead of being skipped.
    EXPECT_FALSE(library.Load(kSampleName, {directory, kSampleDir}));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_NAME);
    EXPECT_FALSE(library.IsLoaded());
  }
}

TEST(DynlibLoad, LooksOnlyInTheGivenDirectories) {
  ScratchDir elsewhere;
  ASSERT_EQ(mkdir((elsewhere / kSampleName).c_str(), 0700), 0);  // a directory of that name
  struct Case {
    std::string name;
    std::vector<std::string> directories;
  };
  // An empty list and an empty directory name both end as module not found. The system loader
  // finds libc and libm by itself, so those cases fail only if the search stays within the given
  // directories.
  const Case cases[] = {
      {kSampleName, {elsewhere.Path}},  // exists, but not here
      {kSampleName, {}},
      {kSampleName, {""}},
      {"libc.so.6", {elsewhere.Path}},  // the system would find this one
      {"libm.so.6", {kSampleDir}},
      {"missing.so", {"/nonexistent/dir"}},
  };
  for (const Case& c : cases) {
    DynamicLibrary library;
    platform::SetLastError(0);
    EXPECT_FALSE(library.Load(c.name, c.directories)) << c.name;
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_MOD_NOT_FOUND) << c.name;
    EXPECT_NE(library.GetErrorText().find(c.name), std::string::npos) << library.GetErrorText();
  }
}

TEST(DynlibLoad, ReportsAFileThatIsNoLibrary) {
  ScratchDir dir;
  dir.Write("fake.so", "this is text, not code\n");
  DynamicLibrary library;
  EXPECT_FALSE(library.Load("fake.so", {dir.Path}));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_BAD_EXE_FORMAT);
  EXPECT_NE(library.GetErrorText().find("fake.so"), std::string::npos);
  EXPECT_FALSE(library.IsLoaded());
}

TEST(DynlibSymbols, MissingSymbolsGiveNullAndProcNotFound) {
  DynamicLibrary library;
  platform::SetLastError(0);
  EXPECT_EQ(library.GetProcAddress("tess_sample_add"), nullptr);  // nothing loaded
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_PROC_NOT_FOUND);

  ASSERT_TRUE(library.Load(kSampleName, {kSampleDir}));
  // The last symbol is 15 characters, a NUL and an x, 17 in all; cut at the NUL it would name a
  // real function.
  for (std::string symbol : {std::string("no_such_symbol"), std::string(),
                             std::string("tess_sample_add\0x", 17)}) {
    platform::SetLastError(0);
    EXPECT_EQ(library.GetProcAddress(symbol), nullptr) << symbol;
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_PROC_NOT_FOUND);
    EXPECT_FALSE(library.GetErrorText().empty());
  }
  EXPECT_NE(library.GetProcAddress("tess_sample_add"), nullptr);
  EXPECT_TRUE(library.GetErrorText().empty());
}

TEST(DynlibHandle, OwnsTheLibraryUntilUnloadedOrDestroyed) {
  const std::string path = kSampleDir + "/" + kSampleName;
  // If the library were already mapped, the later checks for its absence would mean nothing.
  ASSERT_FALSE(IsMapped(path));
  {
    DynamicLibrary first;
    ASSERT_TRUE(first.Load(kSampleName, {kSampleDir}));
    DynamicLibrary second(std::move(first));
    EXPECT_FALSE(first.IsLoaded());
    EXPECT_TRUE(second.IsLoaded());
    EXPECT_TRUE(IsMapped(path));
    DynamicLibrary third;
    // Ownership has now passed from first through second to third. All three are destroyed at the
    // closing brace, but only third has a library to release.
    third = std::move(second);
    EXPECT_EQ(third.GetFunction<int(int, int)>("tess_sample_add")(1, 2), 3);
  }
  EXPECT_FALSE(IsMapped(path));

  DynamicLibrary library;
  ASSERT_TRUE(library.Load(kSampleName, {kSampleDir}));
  library.Unload();
  EXPECT_FALSE(library.IsLoaded());
  EXPECT_TRUE(library.GetPath().empty());
  EXPECT_FALSE(IsMapped(path));
  // A failed load leaves the handle empty rather than holding the old library.
  ASSERT_TRUE(library.Load(kSampleName, {kSampleDir}));
  EXPECT_FALSE(library.Load("missing.so", {kSampleDir}));
  EXPECT_FALSE(library.IsLoaded());
  EXPECT_FALSE(IsMapped(path));
}

}  // namespace
