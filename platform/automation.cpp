/*
 * Keeps two process-wide stores, a map of factories by program identifier and a single text, each
 * guarded by its own mutex. Registering and creating both pass the identifier through Key, so they
 * meet at the same entry.
 */
#include "platform/automation.h"

#include <map>
#include <mutex>

#include "platform/clipboard.h"

namespace platform {

namespace {

std::string Key(std::string_view programId) {
  std::string key(programId);
  // Only a to z change, whatever the locale: "abc.Doc1" becomes "ABC.DOC1".
  for (char& c : key)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return key;
}

struct Registry {
  std::mutex Lock;
  std::map<std::string, AutomationFactory> Factories;
};
Registry& Factories() {
  // Built on first use, so a registration made during static initialization finds a ready map.
  static Registry registry;
  return registry;
}

struct Clipboard {
  std::mutex Lock;
  std::u16string Text;
};
Clipboard& TheClipboard() {
  static Clipboard clipboard;
  return clipboard;
}

}  // namespace

void RegisterAutomationFactory(std::string_view programId, AutomationFactory factory) {
  Registry& r = Factories();
  std::lock_guard<std::mutex> guard(r.Lock);
  if (factory)
    r.Factories[Key(programId)] = std::move(factory);
  else
    r.Factories.erase(Key(programId));
}

std::shared_ptr<IDispatch> CreateAutomationObject(std::string_view programId) {
  AutomationFactory factory;
  {
    Registry& r = Factories();
    std::lock_guard<std::mutex> guard(r.Lock);
    const auto it = r.Factories.find(Key(programId));
    if (it == r.Factories.end()) return nullptr;
    // The copy stays callable even if another thread replaces or erases the entry after the lock
    // is released.
    factory = it->second;
  }
  // Made outside the lock: a factory may register others.
  return factory();
}

void SetClipboardText(std::u16string_view text) {
  Clipboard& c = TheClipboard();
  std::lock_guard<std::mutex> guard(c.Lock);
  c.Text.assign(text);
}

std::u16string GetClipboardText() {
  Clipboard& c = TheClipboard();
  std::lock_guard<std::mutex> guard(c.Lock);
  return c.Text;
}

}  // namespace platform
