#include "base/shared_library.h"

#include <dlfcn.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/utf8.h"

namespace korvel {

Status load_shared_library(std::string_view shown, std::initializer_list<const char*> files,
                           std::initializer_list<LibrarySymbol> symbols) {
  void* handle = nullptr;
  std::string why;
  for (const char* file : files) {
    handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (handle) break;
    const char* text = ::dlerror();
    if (why.empty() && text) why = utf8_sanitize(text);
  }
  if (!handle) return fail(ErrorKind::kUnsupported, "не загрузить библиотеку {}: {}", shown, why);
  std::vector<void*> found;
  found.reserve(symbols.size());
  for (const LibrarySymbol& s : symbols) {
    void* address = ::dlsym(handle, s.name);
    if (!address) {
      // The handle stays open: closing a library that may have run constructors is unsafe.
      return fail(ErrorKind::kUnsupported, "в библиотеке {} нет функции {}", shown, s.name);
    }
    found.push_back(address);
  }
  std::size_t i = 0;
  for (const LibrarySymbol& s : symbols) std::memcpy(s.slot, &found[i++], sizeof(void*));
  return {};
}

}  // namespace korvel
