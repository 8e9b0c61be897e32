// What a failed exchange tells the user: one table of the client library's
// result codes with the kind of failure and its Spanish text, so that no text
// of the library reaches the user, whichever service was being spoken to.
#pragma once

#include <curl/curl.h>

#include "net/http.hpp"
#include "net/transfer.hpp"

namespace vq::net {

// The failure of an exchange that curl_easy_perform ended with `code`; `t` is
// what the callbacks saw of it.
NetError failure_of(CURLcode code, CURL* c, const Transfer& t, const HttpOptions& options);

// The kind and the text of a result code alone, from the table.
NetError failure_of_code(CURLcode code);

}  // namespace vq::net
