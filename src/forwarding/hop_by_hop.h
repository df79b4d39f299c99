// Header rules of one forwarding hop: the hop-by-hop fields, the fields a "Connection" value
// names, the token rule used for "Connection", "Te" and the upgrade type, and the client address
// appended to "X-Forwarded-For". Applied to outgoing requests and to backend responses alike.
// Tested in tests/unit/forwarding/hop_by_hop_test.cpp.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "http/header_map.h"

namespace screenproxy::forwarding {

// The fields that belong to one connection only, in the order they are removed.
inline constexpr std::array<std::string_view, 9> kHopByHopFields = {
    "Connection",
    "Proxy-Connection",
    "Keep-Alive",
    "Proxy-Authenticate",
    "Proxy-Authorization",
    "Te",
    "Trailer",
    "Transfer-Encoding",
    "Upgrade",
};

// The token rule: value is a ","-separated list of tokens; blanks and tabs around a token are
// ignored; a token matches word when both have the same length and the same letters without
// regard to ASCII case. A token holding a byte at or above 0x80 matches nothing.
bool tokenListContains(std::string_view value, std::string_view word);

// True when any value of the field name holds the token word.
bool headerHasToken(const http::HeaderMap& header, std::string_view name, std::string_view word);

// The upgrade type: the first "Upgrade" value (empty when there is none) when "Connection" holds
// the token "Upgrade", else the empty text.
std::string upgradeType(const http::HeaderMap& header);

// True when every byte of an upgrade type lies between 0x20 and 0x7E.
bool isPrintableAscii(std::string_view s);

// Removes the fields named in the "Connection" values (split at ",", each piece trimmed of blanks,
// tabs, CR and LF; empty pieces ignored), then every field of kHopByHopFields.
void removeHopByHopFields(http::HeaderMap& header);

// Splits "host:port" (an IPv6 host in brackets) into its host, without brackets. Returns false
// when the text has no such form.
bool splitHostPort(std::string_view hostPort, std::string_view& host, std::string_view& port);

// Appends the client host of remoteAddr to "X-Forwarded-For": the existing values joined with
// ", ", then ", " and the host; the host alone when there are none. The result is the field's one
// value. Leaves the field untouched when remoteAddr does not split into host and port.
void appendForwardedFor(http::HeaderMap& header, std::string_view remoteAddr);

}  // namespace screenproxy::forwarding
