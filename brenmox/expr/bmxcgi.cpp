// CGI support: request decoding into the parameter tree and response output.

#include "brenmox/expr/bmxcgi.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <vector>

#include "brenmox/expr/bmxeasyfile.h"
#include "brenmox/expr/bmxfunctions_internal.h"
#include "brenmox/foundation/bmxramfiles.h"
#include "brenmox/foundation/bmxstring.h"
#include "platform/lasterror.h"
#include "platform/text.h"

namespace brenmox::bmxfunctions {

namespace {

int32_t ConsoleWrite(std::string_view bytes) {
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size())
    return int32_t(platform::ErrorFromErrno(errno));
  return std::fflush(stdout) == 0 ? 0 : int32_t(platform::ErrorFromErrno(errno));
}

size_t ConsoleRead(char* buffer, size_t count) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n = ::read(STDIN_FILENO, buffer + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  return done;
}

std::optional<std::string> EnvironmentVariable(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

TCgiProcedures& Procedures() {
  static TCgiProcedures procedures = DefaultCgiProcedures();
  return procedures;
}

struct TNode {
  std::string Name, Value;
  std::unique_ptr<TNode> Left, Right;
};

int32_t CompareNames(std::string_view a, std::string_view b) {
  return StrCmpIAnsi(a.substr(0, 255), b.substr(0, 255));
}

struct TNameLess {
  bool operator()(const std::string& a, const std::string& b) const { return CompareNames(a, b) < 0; }
};

// The search tree of the parameters, in the shape that inserting them one
// by one without rebalancing gives (the order of CGIGetParamName is its
// pre-order). Names in ascending order make it a list as deep as it is
// long; so that a request of many names costs no quadratic time, the place
// of a new node is found through an ordered index of the names rather than
// by walking down the tree.
struct TTree {
  std::unique_ptr<TNode> Root;
  std::map<std::string, TNode*, TNameLess> ByName;
  std::vector<const TNode*> PreOrder;  // built on demand, dropped by each insertion
  // Frees iteratively: a tree of names in order is a list as deep as it is
  // long.
  void Clear() {
    ByName.clear();
    PreOrder.clear();
    std::vector<std::unique_ptr<TNode>> pending;
    if (Root) pending.push_back(std::move(Root));
    while (!pending.empty()) {
      std::unique_ptr<TNode> node = std::move(pending.back());
      pending.pop_back();
      if (node->Left) pending.push_back(std::move(node->Left));
      if (node->Right) pending.push_back(std::move(node->Right));
    }
  }
  ~TTree() { Clear(); }
};
TTree& Tree() {
  static TTree tree;
  return tree;
}

// The first value of a name wins. A plain descent would end below one of
// the two neighbours of the new name in order: below the one before it
// when that has no right child (then the one after it lies above it),
// else below the one after it, which then has no left child.
void Insert(const std::string& name, const std::string& value) {
  TTree& tree = Tree();
  auto node = std::make_unique<TNode>();
  node->Name = name;
  node->Value = value;
  const auto [at, added] = tree.ByName.try_emplace(name, node.get());
  if (!added) return;
  tree.PreOrder.clear();
  if (!tree.Root) {
    tree.Root = std::move(node);
    return;
  }
  if (at != tree.ByName.begin()) {
    TNode* before = std::prev(at)->second;
    if (!before->Right) {
      before->Right = std::move(node);
      return;
    }
  }
  std::next(at)->second->Left = std::move(node);
}

bool IsTextArea(std::string_view name) { return Match(name, "TEXT*"); }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

TCgiProcedures DefaultCgiProcedures() { return {&ConsoleWrite, &ConsoleRead, &EnvironmentVariable}; }

TCgiProcedures SetCgiProcedures(const TCgiProcedures& procedures) {
  std::lock_guard<std::recursive_mutex> guard(ScriptFilesLock());
  const TCgiProcedures previous = Procedures();
  Procedures() = procedures;
  return previous;
}

void CgiDecode(std::string_view input) {
  std::lock_guard<std::recursive_mutex> guard(ScriptFilesLock());
  std::string name, value;
  bool inValue = false, textArea = false;
  int hexLeft = 0, hexFirst = 0;
  const auto finish = [&] {
    Insert(name, value);
    const std::u16string savedName = platform::AnsiToWide(name);
    if (textArea) {
      SaveRamText(savedName);
      textArea = false;
    } else if (value.size() >= 256) {
      RewriteRamText();
      WriteRamText(platform::AnsiToWide(value));
      SaveRamText(savedName);
    }
    name.clear();
    value.clear();
    inValue = false;
    hexLeft = 0;
  };
  const auto append = [&](char c) {
    if (inValue) {
      value.push_back(c);
      if (textArea) WriteRamText(std::u16string(1, platform::AnsiCharToWide(uint8_t(c))));
    } else if (name.size() < 255) {
      name.push_back(c);
    }
  };
  for (const char c : input) {
    if (c == '\0') break;  // the input ends at its first zero byte
    if (c == '%') {
      hexLeft = 2;
    } else if (c == '&') {
      finish();
    } else if (c == '=') {
      inValue = true;
      if (IsTextArea(name)) {
        RewriteRamText();
        textArea = true;
      }
    } else if (hexLeft > 0) {
      const int d = HexDigit(c);
      if (hexLeft == 2) {
        hexFirst = d < 0 ? 0 : d;
        hexLeft = 1;
      } else {
        hexLeft = 0;
        append(d < 0 ? '\0' : char(hexFirst * 16 + d));
      }
    } else {
      append(c == '+' ? ' ' : c);
    }
  }
  if (!name.empty()) finish();
}

void CgiExit() {
  std::lock_guard<std::recursive_mutex> guard(ScriptFilesLock());
  Tree().Clear();
  ClearAllRamTexts();
}

void CgiInit() {
  std::lock_guard<std::recursive_mutex> guard(ScriptFilesLock());
  CgiExit();
  const TCgiProcedures io = Procedures();
  // Only a plain decimal length within the cap reads a body; anything else
  // (negative, huge, signs, blanks, trailing text) reads none.
  int64_t length = -1;
  if (const std::optional<std::string> text = io.GetVariable("CONTENT_LENGTH")) {
    int64_t n = -1;
    const char* end = text->data() + text->size();
    const auto [ptr, ec] = std::from_chars(text->data(), end, n);
    if (ec == std::errc() && ptr == end && !text->empty() && (*text)[0] != '-' && n >= 0 &&
        n <= CgiMaxContentLength)
      length = n;
  }
  const std::string query = io.GetVariable("QUERY_STRING").value_or(std::string());
  CgiDecode(query);
  if (length > 0) {
    std::string body;
    try {
      body.resize(size_t(length));
    } catch (const std::bad_alloc&) {
      return;
    }
    // The body ends after the bytes that actually came.
    const size_t got = io.Read(body.data(), body.size());
    body.resize(std::min(got, body.size()));
    CgiDecode(body);
  }
}

std::string CGIFindParameter(std::string_view name) {
  std::lock_guard<std::recursive_mutex> guard(ScriptFilesLock());
  const auto at = Tree().ByName.find(std::string(name));
  if (at == Tree().ByName.end()) return {};
  if (IsTextArea(name)) RestoreRamText(platform::AnsiToWide(name));
  return at->second->Value;
}

std::string CGIGetParamName(int32_t index) {
  std::lock_guard<std::recursive_mutex> guard(ScriptFilesLock());
  TTree& tree = Tree();
  if (tree.PreOrder.empty() && tree.Root) {
    // A node, then its left subtree, then its right subtree.
    std::vector<const TNode*> order, pending{tree.Root.get()};
    while (!pending.empty()) {
      const TNode* node = pending.back();
      pending.pop_back();
      order.push_back(node);
      if (node->Right) pending.push_back(node->Right.get());
      if (node->Left) pending.push_back(node->Left.get());
    }
    tree.PreOrder.swap(order);
  }
  if (index < 0 || size_t(index) >= tree.PreOrder.size()) return std::string(1, '\0');
  return tree.PreOrder[size_t(index)]->Name;
}

int32_t CGIOut(std::string_view text) {
  std::lock_guard<std::recursive_mutex> guard(ScriptFilesLock());
  return Procedures().Write(text);
}

int32_t CGIOutLn(std::string_view text) {
  std::lock_guard<std::recursive_mutex> guard(ScriptFilesLock());
  const int32_t r = Procedures().Write(text);
  const int32_t s = Procedures().Write("\r\n");
  return r != 0 ? r : s;
}

int32_t CGIOutHTM(std::string_view text) {
  std::lock_guard<std::recursive_mutex> guard(ScriptFilesLock());
  int32_t result = 0;
  for (const char c : text) {
    const int32_t r = Procedures().Write(CharToHtml(c));
    if (result == 0) result = r;
  }
  return result;
}

int32_t CgiWriteWord(uint8_t subCode, std::u16string_view text) {
  const std::string bytes = platform::WideToAnsi(text);
  switch (subCode) {
    case 41: return CGIOut(bytes);
    case 42: return CGIOutLn(bytes);
    default: return CGIOutHTM(bytes);
  }
}

}  // namespace brenmox::bmxfunctions
