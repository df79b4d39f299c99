// The two form operations on a request body: ParseFormCopy (url-encoded forms) and
// ParseMultiFormCopy (multipart/form-data). Each captures the body, puts a fresh stream over the
// captured bytes back on the request and decodes a copy. Tested in
// tests/unit/screening/form_parse_test.cpp and form_data_test.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "http/request.h"
#include "screening/multipart.h"
#include "screening/value_list.h"

namespace screenproxy::screening {

// The error of ParseMultiFormCopy for a body whose media type is not multipart/form-data.
inline constexpr std::string_view kNotMultipartError =
    "request Content-Type isn't multipart/form-data";

// The values of a url-encoded body, on every method (an empty list for other media types), or
// the error of the capture, the media type or the size limit.
boost::asio::awaitable<base::Result<ValueList>> ParseFormCopy(http::Request& request);

// The decoded multipart form, attached to the request (the request owns it until its handling
// ends), or an error; on error nothing is attached and no spill file remains.
boost::asio::awaitable<base::Result<const MultipartForm*>> ParseMultiFormCopy(
    http::Request& request);

}  // namespace screenproxy::screening
