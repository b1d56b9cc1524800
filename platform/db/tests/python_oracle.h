#pragma once
// Runs a short Python program as an independent source of expected values:
// the program reads its cases from the file named by its first argument and
// prints one answer per line.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace platform::testing {

inline bool PythonAvailable() { return std::system("python3 -c 'pass' >/dev/null 2>&1") == 0; }

// The program's output lines, or nothing when Python did not run.
inline std::vector<std::string> RunPython(const std::string& program, const std::string& input) {
  char dir[] = "/tmp/tessdbpyXXXXXX";
  if (mkdtemp(dir) == nullptr) return {};
  const std::string script = std::string(dir) + "/oracle.py";
  const std::string data = std::string(dir) + "/cases.txt";
  std::ofstream(script) << program;
  std::ofstream(data) << input;
  std::vector<std::string> lines;
  if (FILE* pipe = popen(("python3 " + script + " " + data).c_str(), "r")) {
    std::string line;
    for (int c; (c = std::fgetc(pipe)) != EOF;) {
      if (c == '\n') {
        lines.push_back(line);
        line.clear();
      } else {
        line.push_back(static_cast<char>(c));
      }
    }
    if (pclose(pipe) != 0) lines.clear();
  }
  std::remove(script.c_str());
  std::remove(data.c_str());
  rmdir(dir);
  return lines;
}

}  // namespace platform::testing
