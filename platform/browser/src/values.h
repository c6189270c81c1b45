// Page-message values from their GVariant form. The extension sends the
// arguments of __SEND_MESSAGE__ as "av": each "v" holds b (boolean), x
// (integer), d (double), s (string), av (list), a{sv} (dictionary) or ()
// (null).
#pragma once

#include <glib.h>

#include <string>
#include <vector>

#include "browser/value.h"

namespace caldre::browser {

// False (with the reason) when the message breaks the limits of
// browser/value.h or holds another type.
bool ValuesFromVariant(GVariant* arguments, std::vector<Value>* out, std::string* why);

}  // namespace caldre::browser
