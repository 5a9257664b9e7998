// --names on Windows: names there are Unicode already (a name written in CP936 by an old
// program was read in that code page when it was made), so every name is read as UTF-8 and
// none is given a new one.
#include "tree/names.hpp"

namespace tree {

std::optional<std::string> utf8_name(std::string_view, SourceEncoding) {
    return std::nullopt;
}

} // namespace tree
