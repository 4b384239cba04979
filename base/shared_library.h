// Large libraries opened on first use instead of at start: a program that never shows a
// tray icon, decodes a picture or starts a call never maps GTK, libvips or the sound
// and codec libraries, which would otherwise cost tens of megabytes of memory at idle.
//
// A library is a table of function pointers (an X-macro list of the names, typed from
// the library's own header with decltype) filled from the first of its file names that
// opens. The outcome of the first attempt is kept: every later call gives the same
// table or the same error, whatever thread asks.
//
// Thread safety: load_shared_library may be called from any thread; the table it fills
// is written once, before the first caller sees success, and only read after that.
#pragma once

#include <initializer_list>
#include <string_view>

#include "base/error.h"

namespace korvel {

// One entry point the library must have, and where its address goes.
struct LibrarySymbol {
  const char* name;
  void** slot;
};

// Opens the first of `files` that loads (RTLD_NOW | RTLD_LOCAL; the library stays for the
// life of the process) and fills every slot. `shown` names the library in the error:
// «не загрузить библиотеку <shown>: <the loader's text>» (kUnsupported) when no file opens,
// «в библиотеке <shown> нет функции <name>» (kUnsupported) when one is missing, in which
// case no slot is left half filled for a caller to use. Not memoised: callers keep the
// outcome (LazyLibrary below).
Status load_shared_library(std::string_view shown, std::initializer_list<const char*> files,
                           std::initializer_list<LibrarySymbol> symbols);

// The table type T filled once per process. T provides
//   static Status load(T& table);  // load_shared_library with its own file names and slots
// The first call runs it (others wait for it); every call returns the filled table, or
// the first attempt's error again.
template <typename T>
Result<const T*> lazy_library() {
  struct Once {
    T table{};
    Status status;
    Once() : status(T::load(table)) {}
  };
  static const Once once;  // the language makes the first call's construction thread-safe
  if (!once.status) return fail(once.status.error());
  return &once.table;
}

}  // namespace korvel

// Declares one slot of a table from the library's own declaration of `fn`.
#define KORVEL_LIB_SLOT(fn) decltype(&::fn) fn = nullptr;
// The LibrarySymbol of one slot of the table `t`.
#define KORVEL_LIB_SYMBOL(fn) ::korvel::LibrarySymbol{#fn, reinterpret_cast<void**>(&t.fn)},
