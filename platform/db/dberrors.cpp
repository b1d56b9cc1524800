/*
 * Builds error messages, raises them as exceptions, and passes exceptions that have nowhere else
 * to go to one process-wide handler. DatabaseErrorFmt fills in its text and leaves the throwing to
 * DatabaseError. The handler is shared by all threads and is read and replaced under one mutex.
 */
#include "platform/db/dberrors.h"

#include <mutex>

#include "platform/db/component.h"

namespace platform {

std::string FormatText(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(format.size() + 16);
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c == '%' && i + 1 < format.size()) {
      char k = format[i + 1];
      if (k == '%') {
        out += '%';
        ++i;
        continue;
      }
      if ((k == 's' || k == 'd') && next != args.end()) {
        // Inserted text is not scanned again, so a percent sign inside an argument stays as it is.
        out += *next++;
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

void DatabaseError(const std::string& message, const TComponent* component) {
  if (component != nullptr && !component->Name().empty()) throw EDatabaseError(component->Name() + ": " + message);
  throw EDatabaseError(message);
}

void DatabaseErrorFmt(std::string_view format, std::initializer_list<std::string_view> args,
                      const TComponent* component) {
  DatabaseError(FormatText(format, args), component);
}

void Abort() { throw EAbort(); }

namespace {

std::mutex& HandlerLock() {
  // Being local to the function, the mutex is built on first use, so it is ready even during
  // static initialisation.
  static std::mutex lock;
  return lock;
}

TApplicationExceptionHandler& CurrentHandler() {
  static TApplicationExceptionHandler handler;
  return handler;
}

}  // namespace

TApplicationExceptionHandler SetApplicationExceptionHandler(TApplicationExceptionHandler NewHandler) {
  std::lock_guard<std::mutex> guard(HandlerLock());
  TApplicationExceptionHandler previous = std::move(CurrentHandler());
  CurrentHandler() = std::move(NewHandler);
  return previous;
}

void HandleApplicationException(std::exception_ptr E) {
  if (!E) return;
  try {
    std::rethrow_exception(E);
  } catch (const EAbort&) {
    return;
  } catch (...) {
  }
  // The handler is copied and called after the lock is released. It may therefore call
  // SetApplicationExceptionHandler itself, which would otherwise deadlock on the mutex.
  TApplicationExceptionHandler handler;
  {
    std::lock_guard<std::mutex> guard(HandlerLock());
    handler = CurrentHandler();
  }
  if (handler) handler(E);
}

}  // namespace platform
