#include "http/body.h"

namespace screenproxy::http {

boost::asio::awaitable<base::Result<size_t>> EmptyBody::read(std::span<char>) {
  co_return size_t{0};
}

}  // namespace screenproxy::http
