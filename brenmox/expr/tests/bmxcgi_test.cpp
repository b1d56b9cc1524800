// CGI support: the decoding rules as a table, the parameter tree's order,
// long and text-area values as saved RAM texts, the output words, and a
// real child process that reads QUERY_STRING, CONTENT_LENGTH and a body
// from its environment and standard input (lengths negative, huge, short
// and malformed).

#include "brenmox/expr/bmxcgi.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "brenmox/foundation/bmxramfiles.h"
#include "brenmox/foundation/bmxstring.h"
#include "platform/text.h"

namespace brenmox::bmxfunctions {
namespace {

class Cgi : public ::testing::Test {
protected:
  Cgi() { CgiExit(); }
  ~Cgi() override {
    CgiExit();
    SetCgiProcedures(DefaultCgiProcedures());
  }
  // Every parameter in pre-order.
  std::map<std::string, std::string> All() {
    std::map<std::string, std::string> all;
    for (int32_t i = 0;; ++i) {
      const std::string name = CGIGetParamName(i);
      if (name == std::string(1, '\0')) break;
      all[name] = CGIFindParameter(name);
    }
    return all;
  }
};

TEST_F(Cgi, DecodingRules) {
  using TPairs = std::map<std::string, std::string>;
  struct TCase {
    std::string Input;
    TPairs Expected;
  } cases[] = {
      {"a=1&b=x+y&a=2", {{"a", "1"}, {"b", "x y"}}},
      {"v=%41%42", {{"v", "AB"}}},
      {"v=%4g", {{"v", std::string(1, '\0')}}},
      {"v=%g1", {{"v", "\x01"}}},
      {"t=%2a", {{"t", "*"}}},
      {"x=1=2", {{"x", "12"}}},
      {"&a=1", {{"", ""}, {"a", "1"}}},
      {"=5", {}},
      {"n%41me=v", {{"nAme", "v"}}},
      {"a=1&", {{"a", "1"}}},
      {"A=1&a=2", {{"A", "1"}}},  // names compare without regard to case
      {"v=100%", {{"v", "100"}}},
      {"", {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Input);
    CgiExit();
    CgiDecode(c.Input);
    EXPECT_EQ(All(), c.Expected);
  }
}

TEST_F(Cgi, PreOrderAndLongAndTextAreaValues) {
  CgiDecode("m=1&c=2&x=3&a=4");
  EXPECT_EQ(CGIGetParamName(0), "m");
  EXPECT_EQ(CGIGetParamName(1), "c");
  EXPECT_EQ(CGIGetParamName(2), "a");
  EXPECT_EQ(CGIGetParamName(3), "x");
  EXPECT_EQ(CGIGetParamName(4), std::string(1, '\0'));
  const std::string long300(300, 'z');
  CgiDecode("long=" + long300 + "&TEXTBODY=line+one&after=1");
  EXPECT_EQ(CGIFindParameter("long"), long300);
  RewriteRamText();
  EXPECT_TRUE(RestoreRamText(u"long"));
  EXPECT_EQ(RamTextContent(), platform::AnsiToWide(long300));
  RewriteRamText();
  EXPECT_EQ(CGIFindParameter("textbody"), "line one");
  EXPECT_EQ(RamTextContent(), u"line one");
  EXPECT_EQ(CGIFindParameter("absent"), "");
}

// The tree against a plain binary search tree built name by name: names
// that differ in case only, in letters beyond ASCII, in length, past the
// 255 characters that count, and repeated ones, in random order. (No "s"
// beside the sharp s: the collation makes "\xdf" and "ss" equal but ranks
// other names between them, and for names it orders so inconsistently no
// two trees need agree.)
TEST_F(Cgi, TheTreeHasTheShapeOfInsertingNameByName) {
  struct TModel {
    std::string Name, Value;
    std::unique_ptr<TModel> Left, Right;
  };
  const auto compare = [](const std::string& a, const std::string& b) {
    return StrCmpIAnsi(std::string_view(a).substr(0, 255), std::string_view(b).substr(0, 255));
  };
  const std::string letters[] = {"a", "A", "b", "B", "\xdf", "\xe9", "\xc9", "\xe4", "\xc4", "z", "0", "9"};
  std::mt19937 random(7);
  for (int round = 0; round < 40; ++round) {
    CgiExit();
    std::unique_ptr<TModel> root;
    std::vector<std::string> names;
    std::string input;
    const int count = 1 + int(random() % 300);
    for (int i = 0; i < count; ++i) {
      std::string name = random() % 20 == 0 ? std::string(254 + random() % 3, 'q') : std::string();
      for (int n = int(random() % 5); n > 0; --n) name += letters[random() % std::size(letters)];
      if (name.empty()) name = "e";
      const std::string kept = name.substr(0, 255);  // the decoder keeps no more of a name
      const std::string value = std::to_string(i);
      names.push_back(name);
      for (const char c : name) {
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "%%%02X", unsigned(uint8_t(c)));
        input += escaped;
      }
      input += "=" + value + "&";
      std::unique_ptr<TModel>* place = &root;
      int c = 1;
      while (*place && (c = compare(name, (*place)->Name)) != 0) place = c < 0 ? &(*place)->Left : &(*place)->Right;
      if (!*place) *place = std::make_unique<TModel>(TModel{kept, value, nullptr, nullptr});
    }
    CgiDecode(input);
    std::vector<const TModel*> pending{root.get()};
    int32_t index = 0;
    while (!pending.empty()) {
      const TModel* node = pending.back();
      pending.pop_back();
      ASSERT_EQ(CGIGetParamName(index++), node->Name) << "round " << round;
      EXPECT_EQ(CGIFindParameter(node->Name), node->Value);
      if (node->Right) pending.push_back(node->Right.get());
      if (node->Left) pending.push_back(node->Left.get());
    }
    EXPECT_EQ(CGIGetParamName(index), std::string(1, '\0'));
    EXPECT_EQ(CGIGetParamName(-1), std::string(1, '\0'));
    for (const std::string& name : names) {
      const TModel* node = root.get();
      int c = 1;
      while ((c = compare(name, node->Name)) != 0) node = c < 0 ? node->Left.get() : node->Right.get();
      EXPECT_EQ(CGIFindParameter(name), node->Value);
    }
    EXPECT_EQ(CGIFindParameter("absent"), "");
  }
}

TEST_F(Cgi, ARequestOfManyNamesInOrderIsDecodedWhole) {
  // Names in ascending order make the tree a list; a request of a few
  // megabytes of them must not take time quadratic in their number.
  constexpr int kNames = 400000;
  const auto nameOf = [](int i) {
    char name[16];
    std::snprintf(name, sizeof name, "n%07d", i);
    return std::string(name);
  };
  std::string input;
  for (int i = 0; i < kNames; ++i) input += nameOf(i) + "=" + std::to_string(i) + "&";
  CgiDecode(input);
  for (const int i : {0, 1, 4711, kNames / 2, kNames - 1}) {
    EXPECT_EQ(CGIGetParamName(i), nameOf(i));
    EXPECT_EQ(CGIFindParameter(nameOf(i)), std::to_string(i));
  }
  EXPECT_EQ(CGIGetParamName(kNames), std::string(1, '\0'));
  for (int i = 0; i < kNames; ++i)
    if (CGIFindParameter(nameOf(i)) != std::to_string(i)) FAIL() << nameOf(i);
}

std::string Written;
int32_t Capture(std::string_view bytes) {
  Written += bytes;
  return 0;
}

TEST_F(Cgi, OutputWords) {
  TCgiProcedures io = DefaultCgiProcedures();
  io.Write = &Capture;
  SetCgiProcedures(io);
  Written.clear();
  EXPECT_EQ(CGIOut("a"), 0);
  EXPECT_EQ(CGIOutLn("b"), 0);
  EXPECT_EQ(CGIOutHTM("<c>"), 0);
  EXPECT_EQ(Written, "ab\r\n&lt;c&gt;");
}

// Runs CgiInit in a child with the environment and the body on its
// standard input; answers the child's parameters as "name=value;".
std::string InChild(const char* query, const char* length, const std::string& body) {
  // A child that reads no body closes the pipe before the parent's write.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::close(in[1]);
    ::close(out[0]);
    if (query) ::setenv("QUERY_STRING", query, 1); else ::unsetenv("QUERY_STRING");
    if (length) ::setenv("CONTENT_LENGTH", length, 1); else ::unsetenv("CONTENT_LENGTH");
    CgiInit();
    std::string result;
    for (int32_t i = 0;; ++i) {
      const std::string name = CGIGetParamName(i);
      if (name == std::string(1, '\0')) break;
      result += name + "=" + CGIFindParameter(name) + ";";
    }
    const ssize_t ignored = ::write(out[1], result.data(), result.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(in[0]);
  ::close(out[1]);
  const ssize_t sent = ::write(in[1], body.data(), body.size());
  (void)sent;
  ::close(in[1]);
  std::string result;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) result.append(buffer, size_t(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return result;
}

TEST_F(Cgi, ChildProcessReadsQueryAndBody) {
  struct TCase {
    const char* Query;
    const char* Length;
    std::string Body;
    std::string Expected;
  } cases[] = {
      {"q=1", "7", "b=2&c=3", "q=1;b=2;c=3;"},
      {"q=1", nullptr, "b=2", "q=1;"},
      {nullptr, "3", "b=2", "b=2;"},
      // A short body ends after the bytes that came.
      {"q=1", "100", "b=2", "q=1;b=2;"},
      {"q=1", "2", "b=2", "q=1;b=;"},
      // Negative, huge and malformed lengths read no body.
      {"q=1", "-1", "b=2", "q=1;"},
      {"q=1", "-2147483648", "b=2", "q=1;"},
      {"q=1", "99999999999999999999", "b=2", "q=1;"},
      {"q=1", "68719476736", "b=2", "q=1;"},
      {"q=1", "3x", "b=2", "q=1;"},
      {"q=1", " 3", "b=2", "q=1;"},
      {"q=1", "", "b=2", "q=1;"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Query ? c.Query : "-") + " " + (c.Length ? c.Length : "-"));
    EXPECT_EQ(InChild(c.Query, c.Length, c.Body), c.Expected);
  }
}

TEST_F(Cgi, BodiesBeyond16BitsAreReadWhole) {
  const std::string value(70000, 'v');
  const std::string body = "big=" + value;
  EXPECT_EQ(InChild("", std::to_string(body.size()).c_str(), body), "big=" + value + ";");
}

}  // namespace
}  // namespace brenmox::bmxfunctions
