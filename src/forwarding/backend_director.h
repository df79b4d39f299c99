// backendDirector: points an outgoing request's URL at the backend. Tested in
// tests/unit/forwarding/backend_director_test.cpp.
#pragma once

#include "http/url.h"

namespace screenproxy::forwarding {

// Rewrites outgoing onto backend: scheme and host from backend; path joined with exactly one "/"
// where the two meet (escaped forms joined alike when either side carries one); raw queries
// joined with "&" when both are non-empty. Nothing is decoded, normalised or reordered.
void backendDirector(const http::Url& backend, http::Url& outgoing);

}  // namespace screenproxy::forwarding
