#include "forwarding/trailers.h"

#include <algorithm>

#include "base/ascii.h"

namespace screenproxy::forwarding {

TrailerDelivery planTrailers(const std::vector<std::string>& announced,
                             const http::HeaderMap& received) {
  TrailerDelivery d;
  bool unannounced = false;
  for (std::string_view name : received.names()) {
    bool known = std::any_of(announced.begin(), announced.end(),
                             [&](const std::string& a) { return base::equalsIgnoreCase(a, name); });
    if (!known) unannounced = true;
  }
  if (announced.empty() && received.empty()) return d;
  d.flush = true;
  for (const auto& f : received.fields()) {
    std::string name = unannounced ? std::string(kTrailerPrefix) + f.name : f.name;
    d.fields.emplace_back(std::move(name), f.value);
  }
  return d;
}

}  // namespace screenproxy::forwarding
