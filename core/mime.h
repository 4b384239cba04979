// MIME types of stored files, from the extension of their name: every place that hands a
// file to the browser or to another device labels it with this one small, closed table.
#pragma once

#include <string>
#include <string_view>

namespace korvel {

// The type of the file `name` (a bare name, UTF-8). The extension is the text after the
// last '.', or the whole name when it holds none (a file named "pdf" is a PDF); only
// A-Z are lowered. Unknown extensions give "application/octet-stream".
std::string mime_for_name(std::string_view name);

}  // namespace korvel
