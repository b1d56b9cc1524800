#pragma once
// CGI support: a program of the expression or procedural languages run by
// a web server reads its request parameters from QUERY_STRING and from a
// body of CONTENT_LENGTH bytes on standard input, decoded into one
// process-wide tree of name and value pairs, and writes its response to
// standard output. The three procedures below can be replaced, so that an
// application supplies its own input, output and environment.
//
// Long values (256 characters and more) and the values of parameters named
// "TEXT*" are also kept as saved RAM texts under their names. The tree and
// the RAM text are guarded by the script files' lock (bmxeasyfile.h).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brenmox::bmxfunctions {

// Writes the bytes: 0, or the system's error number.
using TCgiWriteProc = int32_t (*)(std::string_view bytes);
// Reads at most `count` bytes: the number read (fewer at the end).
using TCgiReadProc = size_t (*)(char* buffer, size_t count);
// The value of an environment variable; nothing when it is not set.
using TCgiGetVariableProc = std::optional<std::string> (*)(const char* name);

struct TCgiProcedures {
  TCgiWriteProc Write;
  TCgiReadProc Read;
  TCgiGetVariableProc GetVariable;
};
// The procedures in use: the console and the process environment by
// default. Answers the previous ones.
TCgiProcedures SetCgiProcedures(const TCgiProcedures& procedures);
TCgiProcedures DefaultCgiProcedures();

// The largest body read: a larger CONTENT_LENGTH (or a negative or
// malformed one) reads no body.
inline constexpr int64_t CgiMaxContentLength = int64_t{64} << 20;

// Reads and decodes all request parameters, after CgiExit.
void CgiInit();
// Frees the tree and drops every saved RAM text.
void CgiExit();
// Decodes one input (a query string or a body) into the tree.
void CgiDecode(std::string_view input);
// The value; empty when absent. A "TEXT*" name also makes its saved text
// the current RAM text.
std::string CGIFindParameter(std::string_view name);
// The name at the 0-based position in pre-order; one character 0 beyond
// the last.
std::string CGIGetParamName(int32_t index);
// Response output: 0 or the system's error number.
int32_t CGIOut(std::string_view text);
int32_t CGIOutLn(std::string_view text);
// Each character in its HTML form.
int32_t CGIOutHTM(std::string_view text);

}  // namespace brenmox::bmxfunctions
