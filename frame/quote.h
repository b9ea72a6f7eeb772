#pragma once

#include <string>
#include <string_view>

namespace kez {

// The %q form of messages: s in double quotes; '"' and '\' escaped; \a \b \f
// \n \r \t \v for those controls, \xNN for other control bytes and for bytes
// that are not valid UTF-8, \uNNNN or \UNNNNNNNN for other non-printable
// code points. Printable runes stand as they are.
std::string quote(std::string_view s);

}  // namespace kez
