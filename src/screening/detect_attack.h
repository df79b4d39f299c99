// detectAttack: the screening of one request. Writes the begin line, one value-check line per
// tested value and, when it admits the request, the end line. Tested in
// tests/unit/screening/detect_attack_test.cpp and end to end.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "http/request.h"
#include "screening/body_sources.h"

namespace screenproxy::screening {

// What the gate does with a screened request: forward it, answer it with the block response
// (an attack, or a body that could not be read whole), or answer 503 (the proxy's own resources
// failed while it held the body; the client may try again).
enum class Verdict { kAdmit, kBlock, kUnavailable };

// The verdict on the request. May replace request.body with a stream over the captured bytes and
// attach a multipart form to the request.
boost::asio::awaitable<Verdict> detectAttack(http::Request& request);

// detectAttack in steps, so that a request without a body to screen costs no suspended call and
// one with a body no more than its body source. screenHead runs the part that never waits (the
// begin line, the query values, the choice of the body source) and returns the verdict when that
// settles it (true: block); otherwise it returns nothing and sets source. The caller then awaits
// screenBody(request, source) (the body source itself, not a coroutine around it) and passes its
// outcome to bodyVerdict, which writes the end line when the body was screened and found clean.
std::optional<bool> screenHead(http::Request& request, BodySource& source);
boost::asio::awaitable<SourceOutcome> screenBody(http::Request& request, BodySource source);
Verdict bodyVerdict(SourceOutcome outcome);

}  // namespace screenproxy::screening
