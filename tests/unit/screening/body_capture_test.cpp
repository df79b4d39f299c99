/*
 * Runs captureBody on scripted request bodies and checks the captured bytes, the stream left in
 * the request and the files left on disk. A body of up to kCaptureMemoryLimit bytes stays in
 * memory; a longer one goes to a file that lives as long as something refers to its bytes. After a
 * success request.body is a new stream over the capture, and after a failure it is still the
 * original one. Draining uses up a stream, so tests that need it again make or capture another.
 */
#include "screening/body_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "body_support.h"
#include "temp_dir.h"

namespace screenproxy::screening {
namespace {

using testing_support::drain;
using testing_support::runAwaitable;
using testing_support::ScriptedBody;
using testing_support::TempDir;

using Captured = base::Result<std::shared_ptr<const CapturedBytes>>;

Captured capture(http::Request& request) {
  return runAwaitable([&] { return captureBody(request); });
}

// A body of n bytes in pieces of at most 100000 bytes, each piece a different letter.
std::vector<std::string> pieces(size_t n) {
  std::vector<std::string> out;
  for (size_t done = 0; done < n; done += 100000) {
    // For 250001 bytes this gives 100000 of "a", 100000 of "b" and 50001 of "c", so lost or
    // swapped pieces change the text. out.size() is read before the new piece is added. With n at
    // zero the list stays empty.
    out.emplace_back(std::min<size_t>(100000, n - done), static_cast<char>('a' + out.size() % 26));
  }
  return out;
}

std::string joined(const std::vector<std::string>& p) {
  std::string s;
  for (const std::string& x : p) s += x;
  return s;
}

class Capture : public testing::Test {
 protected:
  // The framework builds a new fixture object for each test, so the directory is not shared
  // between tests.
  TempDir dir_;
};

TEST_F(Capture, UpToOneMebibyteStaysInMemory) {
  // The last size sits exactly on the limit, which still counts as memory; one byte more is the
  // file case tested below.
  for (size_t n : {size_t{0}, size_t{5}, size_t{kCaptureMemoryLimit}}) {
    http::Request request;
    std::vector<std::string> p = pieces(n);
    request.body = std::make_shared<ScriptedBody>(p);
    Captured bytes = capture(request);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ((*bytes)->view(), joined(p));
    // Compares pointers, not contents: the stream now in the request must share the capture that
    // was returned.
    EXPECT_EQ(capturedBytesOf(*request.body), *bytes);
    EXPECT_EQ(drain(*request.body, 999), joined(p));
    EXPECT_TRUE(dir_.names().empty()) << n;
  }
}

// The declared length is a hint about size and not a place to cut. With 5 declared and 7 sent, 7
// bytes are captured. The last row declares a length that fits in memory and then runs 10 bytes
// past it.
TEST_F(Capture, DeclaredLengthIsReadIntoPlaceAndAnOverlongStreamIsStillCapturedWhole) {
  struct Case {
    size_t actual;
    uint64_t declared;
  } cases[] = {{1, 1},
               {250001, 250001},
               {kCaptureMemoryLimit, kCaptureMemoryLimit},
               {7, 5},
               {kCaptureMemoryLimit + 10, kCaptureMemoryLimit}};
  for (const Case& c : cases) {
    http::Request request;
    request.contentLength = c.declared;
    std::vector<std::string> p = pieces(c.actual);
    request.body = std::make_shared<ScriptedBody>(p);
    Captured bytes = capture(request);
    ASSERT_TRUE(bytes.ok()) << c.actual;
    EXPECT_EQ((*bytes)->view(), joined(p)) << c.actual;
    EXPECT_EQ(drain(*request.body, 999), joined(p)) << c.actual;
  }
}

// Lending moves the read position: after "hello" is lent, draining starts at the space. At the end
// of the stream lend() returns an empty view.
TEST(CapturedStream, LentBytesCountAsRead) {
  auto body = makeCapturedBody(capturedBytesInMemory("hello world"));
  EXPECT_EQ(body->lend(5), "hello");
  EXPECT_EQ(drain(*body, 3), " world");
  EXPECT_EQ(body->lend(5), "");
}

TEST_F(Capture, LargerBodyGoesToAFileRemovedWithTheLastReference) {
  http::Request request;
  std::vector<std::string> p = pieces(kCaptureMemoryLimit + 1);
  request.body = std::make_shared<ScriptedBody>(p);
  Captured bytes = capture(request);
  ASSERT_TRUE(bytes.ok());
  std::vector<std::string> names = dir_.names();
  ASSERT_EQ(names.size(), 1u);
  std::string path = dir_.path() + "/" + names[0];
  EXPECT_EQ(TempDir::modeOf(path), 0600u);
  EXPECT_EQ((*bytes)->view(), joined(p));
  // An empty view here does not mean the end of the body, as the drain that follows shows; a
  // caller has to go on with read().
  EXPECT_EQ(request.body->lend(10), "");  // a capture file is read, not lent
  EXPECT_EQ(drain(*request.body, 4096), joined(p));

  // Pages given back stay readable.
  (*bytes)->release(kCaptureMemoryLimit);
  EXPECT_EQ((*bytes)->view(), joined(p));

  std::shared_ptr<http::Body> other = makeCapturedBody(*bytes);
  // Overwriting the result and then request.body drops two of the three holders, which leaves the
  // file to the second stream.
  bytes = base::Error("dropped");
  request.body = std::make_shared<http::EmptyBody>();
  EXPECT_EQ(dir_.names().size(), 1u);  // the other stream still holds the bytes
  EXPECT_EQ(drain(*other, 65536), joined(p));
  other.reset();
  EXPECT_TRUE(dir_.names().empty());
}

TEST_F(Capture, RecaptureReusesTheBytes) {
  http::Request request;
  auto scripted = std::make_shared<ScriptedBody>(pieces(kCaptureMemoryLimit + 10));
  request.body = scripted;
  Captured first = capture(request);
  // Holding the old stream keeps its address from being reused, so the pointer comparison below
  // proves that a different object was made.
  std::shared_ptr<http::Body> firstStream = request.body;
  Captured second = capture(request);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, *second);
  EXPECT_NE(request.body, firstStream);  // a fresh stream at the first byte
  // The source's count stays at one body length, so the second capture took nothing from it; the
  // single file shows that nothing was copied either.
  EXPECT_EQ(scripted->delivered(), kCaptureMemoryLimit + 10);
  EXPECT_EQ(dir_.names().size(), 1u);
}

// Existing bytes are reused just for a stream still at its start. After two of "abcdef" are read,
// a new capture holds "cdef", what a later reader would get.
TEST_F(Capture, PartlyReadCapturedStreamIsCapturedFromWhereItStands) {
  http::Request request;
  request.body = std::make_shared<ScriptedBody>(std::vector<std::string>{"abcdef"});
  ASSERT_TRUE(capture(request).ok());
  base::Result<size_t> read = runAwaitable([&]() -> boost::asio::awaitable<base::Result<size_t>> {
    char buf[2];
    co_return co_await request.body->read(buf);
  });
  ASSERT_EQ(*read, 2u);
  Captured rest = capture(request);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ((*rest)->view(), "cdef");
}

TEST_F(Capture, ReadFailureLeavesTheStream) {
  // The two sizes put the failure on either side of the memory limit, so the empty directory also
  // shows that a spilled part is cleaned up.
  for (size_t n : {size_t{3}, size_t{kCaptureMemoryLimit + 3}}) {
    http::Request request;
    auto scripted = std::make_shared<ScriptedBody>(pieces(n), true);
    request.body = scripted;
    Captured bytes = capture(request);
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.error().message, "connection reset by client");
    EXPECT_EQ(bytes.error().code, std::errc::connection_reset);
    EXPECT_EQ(request.body, scripted);
    EXPECT_TRUE(dir_.names().empty());
  }
}

TEST_F(Capture, DeclaredBodyPastTheLimitIsNotRead) {
  http::Request request;
  auto scripted = std::make_shared<ScriptedBody>(std::vector<std::string>{"abc"});
  request.body = scripted;
  // The declaration alone decides: the body is three bytes long, yet it is refused with none
  // delivered, and the request keeps its stream.
  request.contentLength = kCaptureSizeLimit + 1;
  Captured bytes = capture(request);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().code, captureTooLargeError());
  EXPECT_EQ(scripted->delivered(), 0u);
  EXPECT_EQ(request.body, scripted);
}

TEST(CapturedBody, OtherBodiesAreNotCaptured) {
  EXPECT_EQ(capturedBytesOf(http::EmptyBody()), nullptr);
}

}  // namespace
}  // namespace screenproxy::screening
