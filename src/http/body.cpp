/*
 * Gives the two failures of a body read an error category of their own, so that callers can tell
 * them apart by code, and supplies the one shared stream that stands for an empty body.
 */
#include "http/body.h"

namespace screenproxy::http {

namespace {
class BodyErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "screenproxy.body"; }
  std::string message(int ev) const override {
    return ev == 1 ? "malformed request body" : "unexpected EOF";
  }
};
// Error codes compare their category by address, so both codes must refer to this one instance.
const BodyErrorCategory& bodyCategory() {
  static BodyErrorCategory c;
  return c;
}
}  // namespace

std::error_code malformedBodyError() { return {1, bodyCategory()}; }
std::error_code truncatedBodyError() { return {2, bodyCategory()}; }

boost::asio::awaitable<base::Result<size_t>> EmptyBody::read(std::span<char>) {
  co_return size_t{0};
}

const std::shared_ptr<Body>& emptyBody() {
  static const std::shared_ptr<Body> body = std::make_shared<EmptyBody>();
  return body;
}

std::shared_ptr<Body> EmptyBody::reopen() const { return emptyBody(); }

}  // namespace screenproxy::http
