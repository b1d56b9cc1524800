// The procedural language's compiler and interpreter on the expression
// language's in-memory test session.

#include "brenmox/foundation/bmxerrornumbers.h"
#include "brenmox/language/bmxplcompiler.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "brenmox/expr/bmxcoresolver.h"
#include "brenmox/expr/bmxvars.h"
#include "brenmox/expr/tests/bmxtesthost.h"
#include "brenmox/foundation/bmxramfiles.h"
#include "brenmox/language/tests/bmxprinthost.h"
#include "platform/text.h"

namespace brenmox {
namespace {

using testing::TTestSession;

TTextList PlLines(const std::vector<std::string>& lines) {
  TTextList text;
  for (const std::string& l : lines) text.push_back({l, e_hard});
  return text;
}

// A session with its compiler, fresh for each case.
struct TPlRig {
  TPlRig() : C(S.Session, *S.Services) {}
  int16_t Compile(const std::vector<std::string>& lines, std::string_view file = "test.mod") {
    C.ClearCode();
    return C.Compile(0, PlLines(lines), file, mtProgram, ttMemory);
  }
  int16_t CompileAndRun(const std::vector<std::string>& lines) {
    if (const int16_t r = Compile(lines); r != 0) return r;
    return C.Run();
  }
  TBmxVariant Var(const char* name) {
    TBmxVariant v;
    const uint16_t n = S.Vars().FindVariable(name);
    int16_t side = 0;
    if (n != 0) S.Vars().GetVarAsVariant(n, 3, v, side);
    return v;
  }
  int64_t Int(const char* name) { return BmxVariantGetInt64(Var(name)); }
  std::string Str(const char* name) { return platform::WideToAnsi(Var(name).Text); }
  TTestSession S;
  TBmxCompiler C;
};

class PlCompiler : public ::testing::Test, public TPlRig {};

TEST_F(PlCompiler, StatementWords) {
  EXPECT_EQ(GetCountCommands(), 77);
  EXPECT_EQ(GetCommandName(1), "aggregates");
  EXPECT_EQ(GetCommandName(77), "zugriff");
  const std::pair<const char*, TCommandType> cases[] = {
      {"else", _SONST}, {"ELSE", _SONST}, {"sonst", _SONST}, {"prim\xC4rtabelle", _PRIMAERDATEI},
      {"Fu\xDF", _FUSS}, {"sub", _SUBREPORT}, {"dim", _VARDEF}, {"solve", _STARTE}, {"nothing", _Error},
      {"", _Error},
  };
  for (const auto& c : cases) EXPECT_EQ(FindCommand(c.first), c.second) << c.first;
  for (int32_t i = 1; i <= 77; ++i) {
    EXPECT_NE(FindCommand(GetCommandName(i)), _Error) << GetCommandName(i);
    if (i > 1) {
      EXPECT_LT(GetCommandName(i - 1), GetCommandName(i));
    }
  }
}

// Small texts, the code they compile to (expressions turned back into
// text) and what running them leaves in their variables.
TEST(PlCompilerCode, DumpsAndRuns) {
  struct Case {
    std::vector<std::string> Text;
    std::string Dump;
    std::vector<std::pair<const char*, int64_t>> Ints;
  };
  const Case cases[] = {
      {{}, "1:2\n", {}},
      {{"var x = 1", "if x > 1", "x := 2", "elsif x = 1", "x := 3", "elsif x = 0", "x := 4", "else", "x := 5", "end"},
       "1:6 [1]\n6:3 v2\n9:5 [x>1]\n18:1 ->37\n23:6 [x:=2]\n32:0 ->102\n37:5 [x=1]\n46:1 ->65\n51:6 [x:=3]\n"
       "60:0 ->102\n65:5 [x=0]\n74:1 ->93\n79:6 [x:=4]\n88:0 ->102\n93:6 [x:=5]\n102:2\n",
       {{"x", 3}}},
      {{"var x = 7", "if x > 1", "x := 2", "end"}, "1:6 [7]\n6:3 v2\n9:5 [x>1]\n18:1 ->32\n23:6 [x:=2]\n32:2\n",
       {{"x", 2}}},
      {{"var x = 0", "IF x > 1", "x := 2", "ELSE", "x := 9", "END"},
       "1:6 [0]\n6:3 v2\n9:5 [x>1]\n18:1 ->37\n23:6 [x:=2]\n32:0 ->46\n37:6 [x:=9]\n46:2\n", {{"x", 9}}},
      {{"var x = 0", "while x > 0", "x := x - 1", "end"},
       "1:6 [0]\n6:3 v2\n9:5 [x>0]\n18:1 ->41\n23:6 [x:=x - 1]\n36:0 ->9\n41:2\n", {{"x", 0}}},
      {{"var x = 0", "repeat", "x := x + 1", "until x >= 3"},
       "1:6 [0]\n6:3 v2\n9:6 [x:=x + 1]\n22:5 [x>=3]\n31:1 ->9\n36:2\n", {{"x", 3}}},
      {{"var i = 0", "var t = 0", "for i := 1 to 4", "t := t + i", "next"},
       "1:6 [0]\n6:3 v2\n9:6 [0]\n14:3 v3\n17:6 [i:=1]\n26:0 ->44\n31:6 [i:=i + 1]\n44:5 [i<=(4)]\n55:1 ->79\n"
       "60:6 [t:=t + i]\n74:0 ->31\n79:2\n",
       {{"t", 10}, {"i", 5}}},
      {{"var i = 0", "var t = 0", "for i := 5 to 4", "t := t + 1", "next"}, "", {{"t", 0}}},
      {{"var x = 0", "try", "x := 1 / 0", "except", "x := 2", "finally", "x := x + 10", "end"},
       "1:6 [0]\n6:3 v2\n9:36 ->32\n14:6 [x:=1 / 0]\n26:37\n27:0 ->41\n32:6 [x:=2]\n41:6 [x:=x + 10]\n54:2\n",
       {{"x", 12}}},
      {{"var x = 0", "try", "x := 1", "except", "x := 2", "end"},
       "1:6 [0]\n6:3 v2\n9:36 ->29\n14:6 [x:=1]\n23:37\n24:0 ->38\n29:6 [x:=2]\n38:2\n", {{"x", 1}}},
      {{"procedure p(a: Integer; var b: Integer): Integer", "b := a * 2", "return a + 1", "endproc", "var y = 0",
        "var z = p(3, y)"},
       "", {{"z", 4}, {"y", 6}}},
      {{"def d = 1 + 2", "dim a, b: Integer", "const c = 5;", "do a := c; b := d", "exit", "a := 99"},
       "1:28 [1 + 2]\n9:4 v2\n12:6 [a:=c]\n22:6 [b:=d]\n32:26\n33:6 [a:=99]\n42:2\n", {{"a", 5}, {"b", 3}}},
      {{"var x = 1", "?x = 1/x := 7", "?x = 1/x := 8"},
       "1:6 [1]\n6:3 v2\n9:5 [x=1]\n18:1 ->32\n23:6 [x:=7]\n32:5 [x=1]\n41:1 ->55\n46:6 [x:=8]\n55:2\n", {{"x", 7}}},
      {{"var x = 0", "do _'x := 4'"}, "", {{"x", 4}}},
      {{"! x = 6", "  .. a comment", "x := x + 1 ;  .. another"}, "", {{"x", 7}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text.empty() ? std::string("<empty>") : c.Text.front());
    TPlRig rig;
    ASSERT_EQ(rig.CompileAndRun(c.Text), 0) << rig.C.GetErrorDetail() << " " << rig.S.Services->GetLastErrorMsg();
    if (!c.Dump.empty()) {
      EXPECT_EQ(rig.C.Dump(), c.Dump);
    }
    for (const auto& [name, value] : c.Ints) EXPECT_EQ(rig.Int(name), value) << name;
  }
}

TEST(PlCompilerCode, CompileErrors) {
  struct Case {
    std::vector<std::string> Text;
    int16_t Error;
    int32_t Line, Column;
    const char* Detail;
  };
  const Case cases[] = {
      {{"var x = 1", "if x > 1", "x := 2", "end", "else"}, 82, 5, 5, "else"},
      {{"var x = 1", "repeat", "end"}, 82, 3, 4, "end"},
      {{"while 1 = 1", "next"}, 82, 2, 5, "next"},
      {{"var i = 0", "for i := 1 to 3"}, 97, 2, 5, "for..next"},
      {{"if 1 = 1", "if 1 = 1"}, 97, 2, 4, "if..end"},
      {{"try", "finally"}, 82, 2, 8, "finally"},
      {{"try", "do 1", "end"}, 82, 3, 4, "end"},
      {{"var i = 0", "for i := 1 upto 3"}, 56, 2, 12, "to"},
      {{"var x = 1)"}, 45, 1, 10, ")"},
      {{"var x = 0", "x := 1 )"}, 45, 2, 8, ")"},
      {{"if 1 = 1", "else x", "end"}, 45, 2, 6, "x"},
      {{std::string(300, 'x')}, 75, 1, 1, ""},
      {{"if 1 = 1", "procedure p", "endproc"}, 97, 2, 11, "if..end"},
      {{"return 1"}, 82, 1, 8, "return"},
      {{"procedure p", "return 1", "endproc"}, 56, 2, 8, ";"},
      {{"procedure p: Integer", "return 'a'", "endproc"}, 44, 2, 8, "String->Integer"},
      {{"procedure p", "procedure q"}, 101, 2, 11, ""},
      {{"procedure p"}, 102, 1, 11, ""},
      {{"procedure p", "endproc", "procedure p"}, 71, 3, 11, "p"},
      {{"endproc"}, 56, 1, 8, "procedure"},
      {{"dim b: Real[4100000]"}, 127, 1, 5, "Array to large (up to 16 MB allowed)"},
      {{"dim a, var b: Integer"}, 45, 1, 8, ""},
      {{"dim a: Foo"}, 164, 1, 8, "Foo"},
      {{"dim a: Integer", "dim a: Integer"}, 71, 2, 5, "a"},
      {{"dim a: Integer[3"}, 56, 1, 17, "]"},
      {{"const c = -'a';"}, 25, 1, 7, "-"},
      {{"const c = 1"}, 56, 1, 12, ";"},
      {{"dllproc f(a: Integer as R8) LIBRARY 'x.so'"}, 44, 1, 25, "Integer->R8"},
      {{"dllproc f(a: Integer as I8) LIBRARY 'x.so'"}, 44, 1, 25, "Integer->I8"},
      {{"dllproc f(a: String as LPStr) 'x.so'"}, 56, 1, 31, "LIBRARY"},
      {{"dllproc f(a: String as LPStr) LIBRARY '../x.so'"}, 25, 1, 9, "../x.so"},
      {{"dllproc f(a: String as LPStr) LIBRARY '/lib/x.so'"}, 25, 1, 9, "/lib/x.so"},
      {{"?1 = 1"}, 56, 1, 1, "/"},
      {{"?1 = 1/ "}, 25, 1, 1, ""},
      {{"do 1 +"}, 41, 1, 7, ""},
      {{"x y"}, 50, 1, 2, "x"}, {{"var x = 1", "x y"}, 50, 2, 4, "y"},
      {{"module", "class"}, 86, 2, 6, ""},
      {{"var x = 1", "module"}, 86, 2, 7, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text.back());
    TPlRig rig;
    EXPECT_EQ(rig.Compile(c.Text), -c.Error) << rig.S.Services->GetLastErrorMsg();
    std::string file;
    int32_t line = 0, column = 0;
    EXPECT_EQ(rig.C.GetCompilerError(file, line, column), c.Error);
    EXPECT_EQ(file, "test.mod");
    EXPECT_EQ(line, c.Line);
    EXPECT_EQ(column, c.Column);
    EXPECT_EQ(rig.C.GetErrorDetail(), c.Detail);
    EXPECT_EQ(-rig.S.Services->GetLastErrorNumber(), c.Error);
  }
}

TEST_F(PlCompiler, DeclarationsReserveTheirSizes) {
  ASSERT_EQ(CompileAndRun({"dim a: Integer[2, 3]", "dim b: Bit[9]", "dim c: Real[2097151]"}), 0);
  bmxvars::TBmxVariables& vars = S.Vars();
  EXPECT_EQ(vars.GetArraySize(vars.FindVariable("a")), 96);
  EXPECT_EQ(vars.GetArraySize(vars.FindVariable("b")), 2);
  EXPECT_EQ(vars.GetArraySize(vars.FindVariable("c")), 16777216);
  // var creates an Integer, def a definition, var a value again.
  ASSERT_EQ(CompileAndRun({"var n = 2 + 3", "def n = 1 + 1", "var m = n * 10", "var n = 'x'"}), 0);
  EXPECT_EQ(Int("m"), 20);
  EXPECT_FALSE(vars.VarIsDef(vars.FindVariable("n")));
  // "var" before the first name declares it.
  EXPECT_EQ(Compile({"dim var q: Integer"}), 0);
  EXPECT_NE(vars.FindVariable("q"), 0);
}

TEST_F(PlCompiler, TheStoreSettlesTheVariableLimit) {
  bmxvars::TBmxVariables& vars = S.Vars();
  for (int i = 0; vars.GetMaxVarNo() < bmxvars::MaxUserVariables - 1; ++i)
    ASSERT_GT(vars.NewVariable("v" + std::to_string(i), false, bvkInteger), 0);
  EXPECT_EQ(Compile({"var last = 1"}), 0);  // the 8192nd
  EXPECT_EQ(Compile({"var more = 1"}), -53);
  EXPECT_EQ(Compile({"dim more: Integer"}), -53);
}

// A debugger attached through the line hook sees every line marker and
// may stop the run there; without one the hook returns at once.
TEST_F(PlCompiler, TheLineHookSeesEveryLine) {
  struct THook : TBmxDebugHook {
    std::vector<uint32_t> Lines;
    uint32_t StopAt = 0;
    bool AtLine(uint16_t, uint32_t line) override {
      Lines.push_back(line);
      return line == StopAt;
    }
  } hook;
  C.DebugInfo = true;
  ASSERT_EQ(Compile({"var x = 1", "x := 2", "", "x := 3"}), 0);
  ASSERT_EQ(C.Run(), 0);
  EXPECT_EQ(Int("x"), 3);
  C.SetDebugHook(&hook);
  ASSERT_EQ(C.Run(), 0);
  EXPECT_EQ(hook.Lines, (std::vector<uint32_t>{1, 2, 4}));
  hook.StopAt = 2;
  hook.Lines.clear();
  ASSERT_EQ(CompileAndRun({"var y = 1", "y := 2", "y := 3"}), 0);
  EXPECT_EQ(Int("y"), 1);
  C.SetDebugHook(nullptr);
}

TEST_F(PlCompiler, IncludeReadsTheModuleBesideTheText) {
  const std::string dir = ::testing::TempDir() + "plinclude";
  std::filesystem::create_directories(dir + "/lib");
  ASSERT_EQ(WriteText(dir + "/part.mod", "x := x + 1\r\nprocedure twice(n: Integer): Integer\r\nreturn n * 2\r\nendproc\r\n"), 0);
  ASSERT_EQ(WriteText(dir + "/lib/deep.mod", "x := x + 100\r\n"), 0);
  ASSERT_EQ(WriteText(dir + "/self.mod", "include self\r\n"), 0);
  C.SearchPaths = {dir + "/lib"};
  C.ClearCode();
  ASSERT_EQ(C.Compile(0, PlLines({"var x = 1", "include part", "include deep", "x := twice(x)"}), dir + "/main.mod",
                      mtProgram, ttMemory),
            0)
      << S.Services->GetLastErrorMsg();
  ASSERT_EQ(C.Run(), 0);
  EXPECT_EQ(Int("x"), 204);
  // An include of itself stops at a fixed depth; the error names the file.
  C.ClearCode();
  EXPECT_EQ(C.Compile(0, PlLines({"include self"}), dir + "/main.mod", mtProgram, ttMemory), -99);
  // An error inside an included text is reported with its file and line.
  ASSERT_EQ(WriteText(dir + "/bad.mod", "x := 1\r\nif\r\n"), 0);
  C.ClearCode();
  EXPECT_EQ(C.Compile(0, PlLines({"var x = 1", "include bad"}), dir + "/main.mod", mtProgram, ttMemory), -41);
  std::string file;
  int32_t line = 0, column = 0;
  EXPECT_EQ(C.GetCompilerError(file, line, column), 41);
  EXPECT_EQ(file, dir + "/bad.mod");
  EXPECT_EQ(line, 2);
}


// --- Running ----------------------------------------------------------------------------------------

TEST_F(PlCompiler, ErrorsInProtectedBlocksReachTheHandler) {
  // A division by zero inside try continues in except; the run succeeds.
  ASSERT_EQ(CompileAndRun({"var x = 0", "var y = 0", "try", "x := 1 div 0", "y := 1", "except", "x := 2", "end"}), 0);
  EXPECT_EQ(Int("x"), 2);
  EXPECT_EQ(Int("y"), 0);
  // Nested blocks: the inner handler takes the inner error, the outer the
  // one its handler raises.
  ASSERT_EQ(CompileAndRun({"var x = 0", "try", "try", "x := 1 div 0", "except", "x := x + 1", "x := 1 div 0", "end",
                           "except", "x := x + 10", "end"}),
            0);
  EXPECT_EQ(Int("x"), 11);
  // Outside a block the run ends with the error; with debug information
  // the module error names the line.
  C.DebugInfo = true;
  ASSERT_EQ(Compile({"var x = 0", "", "x := 1 div 0", "x := 5"}), 0);
  EXPECT_EQ(C.Run(), -178);
  EXPECT_EQ(Int("x"), 0);
  EXPECT_EQ(C.ModuleError.Number, 178);
  EXPECT_EQ(C.ModuleError.Line, 3u);
  EXPECT_TRUE(C.AbortFlag);
  C.DebugInfo = false;
  ASSERT_EQ(Compile({"var x = 0", "x := 1 div 0"}), 0);
  EXPECT_EQ(C.Run(), -178);
  EXPECT_EQ(C.ModuleError.Number, 0);
}

TEST_F(PlCompiler, ExitEndsOnlyTheProcedure) {
  ASSERT_EQ(CompileAndRun({"var t = 0", "procedure p(n: Integer)", "t := t + n", "if n > 1", "exit", "end",
                           "t := t + 100", "endproc", "do p(1); p(2); p(3)", "t := t + 1000"}),
            0);
  EXPECT_EQ(Int("t"), 1106);
}

TEST_F(PlCompiler, TheVariableCheckFlagKeepsAssignmentsGoing) {
  S.Solver().SetVarCheck(true);
  ASSERT_EQ(CompileAndRun({"var y = 2", "var y = 1 div 0", "var z = 5"}), 0);
  EXPECT_EQ(Int("z"), 5);
  S.Solver().SetVarCheck(false);
  EXPECT_EQ(CompileAndRun({"var y = 2", "var y = 1 div 0", "var z = 5"}), -178);
}

TEST_F(PlCompiler, UserBreakAndAbortStopTheRun) {
  ASSERT_EQ(Compile({"var n = 0", "while 1 = 1", "n := n + 1", "end"}), 0);
  S.UserBreak = true;
  C.BreakChecking = true;
  EXPECT_EQ(C.Run(), -114);
  C.BreakChecking = false;
  S.UserBreak = false;
  // A stop request ends every run at once and reports nothing.
  S.Services->StopRequest = true;
  TBmxVariant result;
  EXPECT_EQ(C.Interprete(0, 1, result), 0);
  S.Services->StopRequest = false;
  // Halt from inside the program.
  ASSERT_EQ(CompileAndRun({"var n = 0", "while 1 = 1", "n := n + 1", "if n = 5", "do Halt", "end", "end"}), 0);
  EXPECT_EQ(Int("n"), 5);
}

TEST_F(PlCompiler, DeepRecursionEndsWithError99) {
  ASSERT_EQ(Compile({"procedure r(n: Integer): Integer", "if n > 0", "return r(n - 1) + 1", "end", "return 0",
                     "endproc", "var small = r(50)", "var z = r(100000)"}),
            0);
  EXPECT_EQ(C.Run(), -99);
  EXPECT_EQ(Int("small"), 50);
  // The session is usable afterwards.
  ASSERT_EQ(CompileAndRun({"var w = 3"}), 0);
  EXPECT_EQ(Int("w"), 3);
}

// The twin of the expression layer's test of the empty handler: the
// parameters bound by the solver reach the compiled procedure.
TEST_F(PlCompiler, ProceduresBindTheirParametersAndRunHere) {
  ASSERT_EQ(CompileAndRun({"var x = 0", "procedure Total(pa: Integer; pb: String; var pc: Integer): Integer",
                           "pc := 99", "return pa * 10 + Length(pb)", "endproc", "var r = Total(4, 'abc', x) + 1"}),
            0)
      << S.Services->GetLastErrorMsg();
  EXPECT_EQ(Int("r"), 44);
  EXPECT_EQ(Int("x"), 99);
  // Called from a plain expression of the solver as well.
  std::string code;
  ASSERT_EQ(S.Compile(u"Total(2, 'ab', x)", code), 0);
  TBmxVariant v;
  EXPECT_EQ(S.Eval(code, v), 0);
  EXPECT_EQ(BmxVariantGetInt64(v), 22);
  // A failure inside the procedure is the call's error.
  ASSERT_EQ(CompileAndRun({"procedure f(a: Integer): Integer", "return a div 0", "endproc", "var q = 0",
                           "try", "q := f(1)", "except", "q := -1", "end"}),
            0);
  EXPECT_EQ(Int("q"), -1);
}

// The twin of ExecProg's test on the empty handler: the text compiles and
// runs here, in a unit of its own that goes again.
TEST_F(PlCompiler, ProgramTextRunsAndLeavesNoUnitBehind) {
  ASSERT_EQ(CompileAndRun({"var x = 0", "var r = 0"}), 0);
  RewriteRamText();
  WriteLnRamText(u"x := x + 1");
  WriteRamText(u"y := 2");
  ASSERT_EQ(CompileAndRun({"r := ExecProg('RAMTEXT')"}), 0) << S.Services->GetLastErrorMsg();
  EXPECT_EQ(Int("r"), 50);  // "y" is not known
  RewriteRamText();
  WriteRamText(u"x := x + 1");
  const int16_t units = S.Vars().GetUnitCount();
  ASSERT_EQ(Compile({"var i = 0", "for i := 1 to 600", "r := r + ExecProg('RAMTEXT')", "next"}), 0);
  ASSERT_EQ(C.Run(), 0) << S.Services->GetLastErrorMsg();
  EXPECT_EQ(Int("r"), 50);
  EXPECT_EQ(Int("x"), 600);
  EXPECT_EQ(S.Vars().GetUnitCount(), units);
  // Directly, with a unit table that is nearly full.
  for (int i = 0; i < 600; ++i) ASSERT_EQ(C.DoExecText(PlLines({"x := x + 1"})), 0) << i;
  EXPECT_EQ(Int("x"), 1200);
  EXPECT_EQ(C.DoExecText(PlLines({"x := "})), 41);
  // Program text that calls itself stops at a fixed depth.
  RewriteRamText();
  WriteRamText(u"x := ExecProg('RAMTEXT')");
  EXPECT_EQ(CompileAndRun({"r := ExecProg('RAMTEXT')"}), -99);
}

// The twin of the solver's test of printing and modules: EXECMACRO reaches
// a used module's names, PRINT prints through the session's renderer.
TEST_F(PlCompiler, ExecMacroAndPrintRunForReal) {
  const std::string dir = ::testing::TempDir() + "plmacro";
  std::filesystem::create_directories(dir);
  ASSERT_EQ(WriteText(dir + "/m.mod",
                      "var secret = 41\r\nprocedure inc(n: Integer): Integer\r\nreturn n + 1\r\nendproc\r\n"),
            0);
  C.ClearCode();
  ASSERT_EQ(C.Compile(0, PlLines({"uses m", "do ExecMacro(m.mod, secret := inc(secret))"}), dir + "/main.mod",
                      mtProgram, ttMemory),
            0)
      << S.Services->GetLastErrorMsg();
  ASSERT_EQ(C.Run(), 0) << S.Services->GetLastErrorMsg();
  EXPECT_EQ(Int("m.secret"), 42);
  // Uses of a module that uses itself, and of two that use each other.
  ASSERT_EQ(WriteText(dir + "/loop.mod", "uses loop\r\n"), 0);
  C.ClearCode();
  EXPECT_EQ(C.Compile(0, PlLines({"uses loop"}), dir + "/main.mod", mtProgram, ttMemory), -166);
  ASSERT_EQ(WriteText(dir + "/a.mod", "uses b\r\n"), 0);
  ASSERT_EQ(WriteText(dir + "/b.mod", "uses a\r\n"), 0);
  C.ClearCode();
  EXPECT_EQ(C.Compile(0, PlLines({"uses a"}), dir + "/main.mod", mtProgram, ttMemory), -166);
  std::string file;
  int32_t line = 0, column = 0;
  EXPECT_EQ(C.GetCompilerError(file, line, column), 166);
  EXPECT_EQ(file, dir + "/b.mod");
  // A module used twice is compiled once; the second use only makes it
  // reachable.
  ASSERT_EQ(WriteText(dir + "/once.mod", "var counted = 0\r\ncounted := counted + 1\r\n"), 0);
  const int16_t units = S.Vars().GetUnitCount();
  C.ClearCode();
  ASSERT_EQ(C.Compile(0, PlLines({"uses once", "uses once", "do counted"}), dir + "/main.mod", mtProgram,
                      ttMemory),
            0)
      << S.Services->GetLastErrorMsg();
  EXPECT_EQ(S.Vars().GetUnitCount(), units + 1);
  // Its code runs where it is first used.
  ASSERT_EQ(C.Run(), 0);
  EXPECT_EQ(Int("counted"), 1);
  // PRINT.
  const std::string path = testing::TempReportPath("plprint.txt");
  TBmxPrintOut& out = C.PrintOut();
  out.Params().PageWidth = 1000;
  out.Params().PageLength = 600;
  ASSERT_EQ(out.NewDocument(tofAnsiText, path), 0);
  out.InitDocument(0);
  ASSERT_EQ(CompileAndRun({"var w = 'world'", "do Print('hello ' + w)"}), 0) << S.Services->GetLastErrorMsg();
  ASSERT_EQ(out.EndDocument(), 0);
  EXPECT_NE(testing::ReadWholeFile(path).find("hello world"), std::string::npos) << testing::ReadWholeFile(path);
}

TEST_F(PlCompiler, CodeGrowsUntilTheOperandFits) {
  // A string operand larger than one growth step.
  std::vector<std::string> lines = {"var s = ''"};
  for (int i = 0; i < 3000; ++i) lines.push_back("s := s + 'abcdefghij'");
  ASSERT_EQ(CompileAndRun(lines), 0);
  EXPECT_EQ(Str("s").size(), 30000u);
  EXPECT_GE(C.GetCapacity(), C.GetCodePosition());
  EXPECT_GT(C.GetCodePosition(), 32768);
  // The cap: more code than 2,000,000 bytes is refused with 99.
  std::vector<std::string> huge = {"var s = ''"};
  const std::string line = "s := '" + std::string(240, 'x') + "'";
  for (int i = 0; i < 5000; ++i) huge.push_back(line);
  EXPECT_EQ(Compile(huge), -99);
  EXPECT_LE(C.GetCodePosition() - 1, TBmxCompiler::MaxCodeSize);
  EXPECT_GE(C.GetCapacity(), C.GetCodePosition() - 1);
}

// Generated programs and the same computation in Python give the same
// numbers. Python runs once for all of them (its start is slow on a busy
// machine): each script prints one line.
std::vector<std::string> PlRunPython(const std::vector<std::string>& scripts) {
  const std::string dir = ::testing::TempDir();
  std::string files;
  for (size_t i = 0; i < scripts.size(); ++i) {
    const std::string path = dir + "plcompare" + std::to_string(i) + ".py";
    if (WriteText(path, scripts[i]) != 0) return {};
    files += " " + path;
  }
  const std::string runner = dir + "plcompare.py";
  if (WriteText(runner, "import sys\nfor p in sys.argv[1:]:\n    exec(open(p).read(), {})\n") != 0) return {};
  FILE* pipe = popen(("python3 -S -E " + runner + files + " 2>&1").c_str(), "r");
  if (!pipe) return {};
  std::vector<std::string> lines;
  std::string line;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe)) {
    line += buffer;
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      lines.push_back(line);
      line.clear();
    }
  }
  pclose(pipe);
  return lines;
}

TEST(PlCompilerCode, GeneratedProgramsAgreeWithPython) {
  std::vector<std::string> scripts, ours;
  std::mt19937 random(20261216);
  for (int round = 0; round < 6; ++round) {
    const int n = 5 + int(random() % 40), m = 2 + int(random() % 7), k = 1 + int(random() % 5);
    const int depth = 3 + int(random() % 15);
    const std::vector<std::string> pl = {
        "var t = 0", "var i = 0", "var j = 0",
        "procedure f(a: Integer): Integer",
        "if a <= 1", "return a", "end",
        "return f(a - 1) + f(a - 2)", "endproc",
        "procedure g(a: Integer): Integer",
        "var s = 0", "var c = 0",
        "while c < a",
        "c := c + 1",
        "if c mod " + std::to_string(m) + " = 0",
        "exit",
        "end",
        "s := s + c * " + std::to_string(k),
        "end",
        "return s", "endproc",
        "for i := 1 to " + std::to_string(n),
        "if i mod " + std::to_string(m) + " = 0",
        "t := t + i * " + std::to_string(k),
        "elsif i mod 2 = 0",
        "t := t - i",
        "else",
        "j := 0",
        "repeat",
        "j := j + 1",
        "t := t + j",
        "until j >= " + std::to_string(k),
        "end",
        "next",
        "t := t + f(" + std::to_string(depth % 12) + ") + g(" + std::to_string(n) + ")",
    };
    const std::string py =
        "def f(a):\n    return a if a <= 1 else f(a - 1) + f(a - 2)\n"
        "def g(a):\n    s = 0\n    c = 0\n    while c < a:\n        c += 1\n        if c % " + std::to_string(m) +
        " == 0:\n            return None\n        s += c * " + std::to_string(k) + "\n    return s\n"
        "t = 0\nfor i in range(1, " + std::to_string(n) + " + 1):\n"
        "    if i % " + std::to_string(m) + " == 0:\n        t += i * " + std::to_string(k) + "\n"
        "    elif i % 2 == 0:\n        t -= i\n    else:\n        j = 0\n        while True:\n"
        "            j += 1\n            t += j\n            if j >= " + std::to_string(k) + ":\n                break\n"
        "r = g(" + std::to_string(n) + ")\n"
        "t += f(" + std::to_string(depth % 12) + ") + (0 if r is None else r)\nprint(t)\n";
    TPlRig rig;
    ASSERT_EQ(rig.CompileAndRun(pl), 0) << rig.S.Services->GetLastErrorMsg() << " line " << rig.C.FirstError().Line;
    ours.push_back(std::to_string(rig.Int("t")));
    scripts.push_back(py);
  }
  const std::vector<std::string> theirs = PlRunPython(scripts);
  if (theirs.empty()) GTEST_SKIP() << "python3 is not available";
  EXPECT_EQ(theirs, ours);
}


// --- Program files ------------------------------------------------------------------------------------

std::string PlReadBytes(const std::string& path) { return testing::ReadWholeFile(path); }
void PlWriteBytes(const std::string& path, const std::string& bytes) { ASSERT_EQ(WriteText(path, bytes), 0); }

TEST(PlProgramFiles, WrittenLoadedAndRun) {
  const std::string path = ::testing::TempDir() + "plprog.prg";
  {
    TPlRig writer;
    ASSERT_EQ(writer.Compile({"var total = 0", "var i = 0", "procedure add(n: Integer): Integer", "return n * 2",
                              "endproc", "for i := 1 to 5", "total := total + add(i)", "next"}),
              0);
    ASSERT_EQ(writer.C.WriteProgram(path), 0);
  }
  const std::string bytes = PlReadBytes(path);
  ASSERT_GT(bytes.size(), 4096u);
  EXPECT_EQ(uint8_t(bytes[0]), 0x21);
  // The file ends with the capacity, a multiple of 4096, and that many
  // bytes of code.
  bool capacityFound = false;
  for (size_t n = 4096; n + 4 <= bytes.size(); n += 4096) {
    const size_t at = bytes.size() - n - 4;
    const uint32_t field = uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 |
                           uint32_t(uint8_t(bytes[at + 2])) << 16 | uint32_t(uint8_t(bytes[at + 3])) << 24;
    if (field == n) capacityFound = true;
  }
  EXPECT_TRUE(capacityFound);
  TPlRig reader;
  ASSERT_EQ(reader.CompileAndRun({"var mine = 7"}), 0);
  ASSERT_EQ(reader.C.LoadProgram(path), 0) << reader.S.Services->GetLastErrorMsg();
  EXPECT_EQ(reader.C.LoadedPrograms(), 1);
  ASSERT_EQ(reader.C.Run(), 0) << reader.S.Services->GetLastErrorMsg();
  EXPECT_EQ(reader.Int("total"), 30);
  EXPECT_EQ(reader.S.Vars().FindVariable("mine"), 0);  // the loaded program's symbols only
  // Unloading brings back the program below, its code and its symbols.
  reader.C.UnloadProgram();
  EXPECT_EQ(reader.C.LoadedPrograms(), 0);
  EXPECT_EQ(reader.S.Vars().FindVariable("total"), 0);
  ASSERT_EQ(reader.C.Run(), 0);
  EXPECT_EQ(reader.Int("mine"), 7);
  // Nested: a program loaded over a loaded one.
  ASSERT_EQ(reader.C.LoadProgram(path), 0);
  ASSERT_EQ(reader.C.LoadProgram(path), 0);
  EXPECT_EQ(reader.C.LoadedPrograms(), 2);
  reader.C.UnloadProgram();
  ASSERT_EQ(reader.C.Run(), 0);
  EXPECT_EQ(reader.Int("total"), 30);
  reader.C.UnloadProgram();
  ASSERT_EQ(reader.C.Run(), 0);
  EXPECT_EQ(reader.Int("mine"), 7);
  // Compiled from a running program: the program file is written beside
  // the module, and the running program's symbols stay.
  const std::string dir = ::testing::TempDir() + "plcompile";
  std::filesystem::create_directories(dir);
  ASSERT_EQ(WriteText(dir + "/job.mod", "var made = 5\r\nmade := made * 3\r\n"), 0);
  ASSERT_EQ(reader.CompileAndRun({"var c = Compile('" + dir + "/job.mod')"}), 0)
      << reader.S.Services->GetLastErrorMsg();
  EXPECT_NE(reader.S.Vars().FindVariable("c"), 0);
  EXPECT_EQ(reader.Int("c"), 0);
  EXPECT_EQ(reader.S.Vars().FindVariable("made"), 0);
  ASSERT_EQ(reader.C.LoadProgram(dir + "/job.PRG"), 0);
  ASSERT_EQ(reader.C.Run(), 0);
  EXPECT_EQ(reader.Int("made"), 15);
  reader.C.UnloadProgram();
  EXPECT_EQ(reader.Int("c"), 0);
  EXPECT_NE(reader.S.Vars().FindVariable("c"), 0);
  // A file that cannot be written leaves nothing behind and says so.
  EXPECT_EQ(reader.C.WriteProgram(::testing::TempDir() + "no/such/dir/x.prg"), -3);
}

TEST(PlProgramFiles, AProgramFromAListOfUnits) {
  const std::string dir = ::testing::TempDir() + "pllist";
  std::filesystem::create_directories(dir + "/lib");
  ASSERT_EQ(WriteText(dir + "/a.mod", "var x = 1\r\nprocedure bump(n: Integer): Integer\r\nreturn n + 100\r\nendproc\r\n"), 0);
  ASSERT_EQ(WriteText(dir + "/b.mod", "uses a\r\nuses helper\r\nx := bump(x) + helped\r\n"), 0);
  ASSERT_EQ(WriteText(dir + "/lib/helper.mod", "var helped = 1000\r\n"), 0);
  ASSERT_EQ(WriteText(dir + "/bad.mod", "if\r\n"), 0);
  const std::string output = dir + "/all.PRG";
  TPlRig rig;
  ASSERT_EQ(rig.C.CompileProgram2("\"" + dir + "/a.mod\", " + dir + "/b.mod", "", "", {dir + "/lib"}, output, false), 0)
      << rig.S.Services->GetLastErrorMsg();
  TPlRig runner;
  ASSERT_EQ(runner.C.LoadProgram(output), 0);
  ASSERT_EQ(runner.C.Run(), 0) << runner.S.Services->GetLastErrorMsg();
  EXPECT_EQ(runner.Int("x"), 1101);
  // A unit that fails clears the program.
  EXPECT_EQ(rig.C.CompileProgram2(dir + "/a.mod," + dir + "/bad.mod", "", "", {}, output, false), -61);
  EXPECT_EQ(rig.C.GetCodePosition(), 1);
}

TEST(PlProgramFiles, DamagedFilesAreRefusedAndTheEarlierProgramStays) {
  const std::string path = ::testing::TempDir() + "pldamage.prg";
  {
    TPlRig writer;
    ASSERT_EQ(writer.Compile({"var t = 0", "procedure p(n: Integer): Integer", "if n > 0", "return p(n - 1) + 1",
                              "end", "return 0", "endproc", "try", "t := p(5)", "except", "t := -1", "end",
                              "while t < 100", "t := t * 2 + 1", "end"}),
              0);
    ASSERT_EQ(writer.C.WriteProgram(path), 0);
  }
  const std::string good = PlReadBytes(path);
  TPlRig reader;
  ASSERT_EQ(reader.CompileAndRun({"var mine = 1", "mine := mine + 1"}), 0);
  const std::string damaged = ::testing::TempDir() + "pldamaged.prg";
  const auto earlierStays = [&]() {
    EXPECT_EQ(reader.C.LoadedPrograms(), 0);
    ASSERT_EQ(reader.C.Run(), 0);
    EXPECT_GT(reader.Int("mine"), 1);
  };
  // Another version.
  std::string other = good;
  other[0] = 0x20;
  PlWriteBytes(damaged, other);
  EXPECT_EQ(reader.C.LoadProgram(damaged), -29);
  earlierStays();
  EXPECT_EQ(reader.C.LoadProgram(::testing::TempDir() + "missing.prg"), -2);
  // Cut short anywhere.
  for (size_t length = 1; length < good.size(); length += 1 + length / 4) {
    PlWriteBytes(damaged, good.substr(0, length));
    EXPECT_EQ(reader.C.LoadProgram(damaged), -2) << length;
  }
  earlierStays();
  // Bytes changed anywhere: refused, or loaded and run to its end or to
  // the step limit without reading outside the code.
  std::mt19937 random(73);
  reader.C.MaxSteps = 20000;
  for (int round = 0; round < 300; ++round) {
    std::string bytes = good;
    for (int k = 0; k < 3; ++k) bytes[random() % bytes.size()] = char(random());
    PlWriteBytes(damaged, bytes);
    const int16_t r = reader.C.LoadProgram(damaged);
    ASSERT_TRUE(r == 0 || r == -2 || r == -29) << r;
    if (r == 0) {
      reader.C.Run();
      reader.C.UnloadProgram();
    }
    earlierStays();
  }
  reader.C.MaxSteps = 0;
}


// A jump whose distance runs past the end of the code stops the run as
// damaged, whatever the bytes behind its opcode would do as statements, as
// every statement whose operands run past it does.
// The loader takes the image: the first jump's target lies in the code
// and every opcode read in order is whole; it is the target, the operand
// byte of the statement before the last, that starts a jump cut short.
TEST(PlProgramFiles, AJumpCutShortByTheEndOfTheCodeStopsTheRunAsDamaged) {
  const std::string path = ::testing::TempDir() + "plcutjump.prg";
  {
    TPlRig writer;
    ASSERT_EQ(writer.Compile({"var x = 1"}), 0);
    ASSERT_EQ(writer.C.WriteProgram(path), 0);
  }
  const std::string good = PlReadBytes(path);
  constexpr size_t kCode = 4096;
  ASSERT_GT(good.size(), kCode + 4);
  const size_t capacityAt = good.size() - kCode - 4;
  ASSERT_EQ(good.substr(capacityAt, 4), std::string("\x00\x10\x00\x00", 4));
  // 1: jump to 4095; 6: a text statement over the bytes up to 4093;
  // 4094: set the primary slot to the byte at 4095; 4096: exit.
  const auto image = [&](uint8_t cutOpcode) {
    std::string code(kCode, 'a');
    const uint32_t distance = 4095 - 2;
    code[0] = char(plop::Jump);
    for (int k = 0; k < 4; ++k) code[size_t(1 + k)] = char(distance >> (8 * k));
    const uint16_t textLength = 4093 - 9 + 1;
    code[5] = char(plop::Text);
    code[6] = char(textLength & 0xFF);
    code[7] = char(textLength >> 8);
    code[4093] = char(plop::Primary);
    code[4094] = char(cutOpcode);
    code[4095] = char(plop::Exit);
    return good.substr(0, capacityAt + 4) + code;
  };
  for (const uint8_t opcode : {plop::Jump, plop::JumpFalse, plop::Try, plop::SubReport}) {
    SCOPED_TRACE(int(opcode));
    const std::string bytes = image(opcode);
    ASSERT_TRUE(TBmxCompiler::CheckCode(bytes.substr(bytes.size() - kCode)));
    PlWriteBytes(path, bytes);
    TPlRig reader;
    ASSERT_EQ(reader.C.LoadProgram(path), 0) << reader.S.Services->GetLastErrorMsg();
    EXPECT_EQ(reader.C.Run(), -err::ReadError);
    EXPECT_EQ(reader.C.GetError(), err::ReadError);
  }
}

}  // namespace
}  // namespace brenmox
