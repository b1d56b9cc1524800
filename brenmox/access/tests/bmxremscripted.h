#pragma once
// A server for tests of the remote session, on a thread of the test: a
// script decides, request by request, what it answers (a reply, silence,
// a closed pipe, a reply held back until the test releases it).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brenmox/access/bmxnpipecomm.h"

namespace brenmox::testing {

struct TScriptStep {
  enum TAction { Reply, Silence, Close, HoldReply } Action = Reply;
  std::vector<uint8_t> Bytes;
};

// A reply: 2, the code, then whatever fields writes.
inline std::vector<uint8_t> ReplyOf(uint16_t code, const std::function<void(TBmxFormatter&)>& fields) {
  TBmxMessage m;
  TBmxFormatter f(m);
  f.WriteWord(2);
  f.WriteWord(code);
  if (fields) fields(f);
  return std::vector<uint8_t>(m.Bytes.begin(), m.Bytes.begin() + std::ptrdiff_t(m.Size));
}

class ScriptedServer {
public:
  using TScript = std::function<TScriptStep(uint16_t code, TBmxFormatter& request)>;

  ScriptedServer(std::string server, TScript script) : Pipe(server, "BrenmoxServer"), Script(std::move(script)) {
    Pipe.Open();
    Thread = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    Stop = true;
    Release();
    Thread.join();
  }

  // The codes of the requests received so far, in order.
  std::vector<uint16_t> Codes() {
    std::lock_guard<std::mutex> lock(Mutex);
    return Received;
  }
  // Every request's bytes after the header, in order.
  std::vector<std::vector<uint8_t>> Requests() {
    std::lock_guard<std::mutex> lock(Mutex);
    return Bodies;
  }
  // Lets a held reply go.
  void Release() {
    std::lock_guard<std::mutex> lock(Mutex);
    Released = true;
    Changed.notify_all();
  }

private:
  void Serve() {
    std::vector<uint8_t> buffer(1 << 20);
    while (!Stop) {
      if (!Pipe.Wait(20)) continue;
      for (;;) {
        const int64_t n = Pipe.ReceiveBuffer(buffer.data(), buffer.size(), 20);
        if (n == 0 && !Stop) continue;
        if (n <= 0) break;
        TBmxMessage m;
        m.Bytes.assign(buffer.begin(), buffer.begin() + n);
        m.Size = std::size_t(n);
        TBmxFormatter f(m);
        f.ReadWord();
        const uint16_t code = f.ReadWord();
        {
          std::lock_guard<std::mutex> lock(Mutex);
          Received.push_back(code);
          Bodies.emplace_back(m.Bytes.begin() + 4, m.Bytes.end());
        }
        const TScriptStep step = Script(code, f);
        if (step.Action == TScriptStep::Close) break;
        if (step.Action == TScriptStep::Silence) continue;
        if (step.Action == TScriptStep::HoldReply) {
          std::unique_lock<std::mutex> lock(Mutex);
          Changed.wait(lock, [this] { return Released; });
        }
        try {
          Pipe.SendBuffer(step.Bytes.data(), step.Bytes.size());
        } catch (...) {
          break;
        }
      }
    }
  }

  TBmxServerNamedPipe Pipe;
  TScript Script;
  std::thread Thread;
  std::atomic<bool> Stop{false};
  std::mutex Mutex;
  std::condition_variable Changed;
  bool Released = false;
  std::vector<uint16_t> Received;
  std::vector<std::vector<uint8_t>> Bodies;
};

}  // namespace brenmox::testing
