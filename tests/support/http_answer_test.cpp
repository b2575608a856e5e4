// The HTTP client's cap on an answer: refused from its headers when they declare more, never held past
// the cap when it comes without a length; and the node's address shown without its credentials.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "nalto/support/http.hpp"
#include "support/fixtures.hpp"

namespace nalto {
namespace {

using testing::FakeNode;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr double TIMEOUT_S = 5;

// What one GET to the fake node ended with: its body, or the failure's type and text.
struct Got {
  std::string body;
  std::string failure;
};

Got get(const std::string& url, std::size_t cap) {
  Got got;
  try {
    got.body = http_request("GET", url, {}, std::nullopt, TIMEOUT_S, cap).body;
  } catch (const Error& e) {
    got.failure = std::string(e.type_name()) + ": " + e.what();
  }
  return got;
}

TEST(AnswerCapTest, AnAnswerDeclaringMoreThanTheCapIsRefusedFromItsHeaders) {
  FakeNode node;
  // Shared with the handler, which may still wait on it after the request has ended.
  const auto release = std::make_shared<std::atomic<bool>>(false);
  node.server.Get(R"(/declared/(\d+))",
                  [release](const httplib::Request& request, httplib::Response& response) {
                    const std::size_t length = std::stoull(request.matches[1]);
                    // The headers go out at once; the body only once the test is over, so a client that waits
                    // for it times out instead of being refused.
                    response.set_content_provider(
                        length, "application/json",
                        [release, length](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                          testing::hold_until(*release);
                          const std::string part(std::min<std::size_t>(length - offset, 65536), ' ');
                          return sink.write(part.data(), part.size());
                        });
                  });
  node.start();

  const Got declared_2_gib = get(node.url() + "/declared/2147483648", MAX_ANSWER_BYTES);
  EXPECT_EQ(declared_2_gib.failure,
            "ConnectError: the answer is larger than 1024 MiB (" + node.url() + "/declared/2147483648)");
  const Got one_over = get(node.url() + "/declared/1001", 1000);
  EXPECT_EQ(one_over.failure,
            "ConnectError: the answer is larger than 1000 bytes (" + node.url() + "/declared/1001)");
  *release = true;
  const Got at_the_cap = get(node.url() + "/declared/1000", 1000);
  EXPECT_EQ(at_the_cap.failure, "");
  EXPECT_EQ(at_the_cap.body, std::string(1000, ' '));
}

TEST(AnswerCapTest, AnEndlessAnswerWithoutALengthIsCutAtTheCap) {
  FakeNode node;
  const auto sent = std::make_shared<std::atomic<std::size_t>>(0);
  node.server.Get("/endless", [sent](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("application/json", [sent](std::size_t, httplib::DataSink& sink) {
      const std::string part(65536, '7');
      *sent += part.size();
      return sink.write(part.data(), part.size());
    });
  });
  node.start();
  constexpr std::size_t CAP = std::size_t{1} << 20;
  EXPECT_EQ(get(node.url() + "/endless", CAP).failure,
            "ConnectError: the answer is larger than 1 MiB (" + node.url() + "/endless)");
  EXPECT_LT(*sent, 64 * CAP) << "the transfer stopped at the cap, not at the time-out";
}

// The bound itself, over random caps and random chunks: whatever arrives, the body holds no more than
// the cap (its room included), takes a chunk whole or refuses it whole, and a declared length makes
// room once or is refused.
TEST(AnswerCapTest, AnAnswerBodyNeverHoldsMoreThanItsCap) {
  std::mt19937_64 random(20261209);
  const std::size_t small_room = std::string().capacity();
  for (int round = 0; round < 300; ++round) {
    const std::size_t cap = std::uniform_int_distribution<std::size_t>(0, 1 << 18)(random);
    std::string body, expected;
    detail::AnswerBody answer(body, cap);
    if (random() % 3 == 0) {
      const std::size_t declared = std::uniform_int_distribution<std::size_t>(0, cap + cap / 4 + 2)(random);
      EXPECT_EQ(answer.expect(declared), declared <= cap) << cap << " " << declared;
      if (declared <= cap) {
        EXPECT_GE(body.capacity(), declared) << "the room of a declared length is made at once";
      }
    }
    const std::size_t largest =
        std::max<std::size_t>(1, cap / std::uniform_int_distribution<std::size_t>(1, 40)(random));
    for (int chunk = 0; chunk < 200; ++chunk) {
      const std::size_t n = std::uniform_int_distribution<std::size_t>(0, largest)(random);
      const std::string part(n, static_cast<char>('a' + chunk % 26));
      const bool fits = expected.size() + n <= cap;
      ASSERT_EQ(answer.append(part.data(), n), fits) << cap << " " << expected.size() << " " << n;
      if (fits) expected += part;
      ASSERT_EQ(body, expected);
      ASSERT_LE(body.capacity(), std::max(cap, small_room)) << "cap " << cap << ", held " << body.size();
    }
  }
}

TEST(AnswerCapTest, TheRoomStopsAtTheCapWhereAStringWouldDoubleIt) {
  std::string body;
  detail::AnswerBody answer(body, 3000);
  const std::string part(1000, 'x');
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(answer.append(part.data(), part.size()));
  EXPECT_EQ(body.size(), 3000u);
  EXPECT_LE(body.capacity(), 3000u);
  EXPECT_FALSE(answer.append("x", 1));
  EXPECT_EQ(body.size(), 3000u);
}

TEST(UrlShownTest, CredentialsNeverShowAndALongAddressIsCut) {
  struct Case {
    std::string url, shown;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8470/ml/datasets/x", "http://127.0.0.1:8470/ml/datasets/x"},
      {"http://user:secret@127.0.0.1:8470/ml/datasets/x", "http://***@127.0.0.1:8470/ml/datasets/x"},
      {"http://token@node.local", "http://***@node.local"},
      {"https://a:b@c@node.local:1?q=1", "https://***@node.local:1?q=1"},
      {"user:secret@127.0.0.1:8470", "***@127.0.0.1:8470"},
      {"http://127.0.0.1:8470/ml/datasets/a@b", "http://127.0.0.1:8470/ml/datasets/a@b"},
      {"http://127.0.0.1:8470?who=a@b", "http://127.0.0.1:8470?who=a@b"},
      {"http://127.0.0.1:8470/" + std::string(300, 'x'),
       "http://127.0.0.1:8470/" + std::string(178, 'x') + "… (322 characters)"},
  };
  for (const Case& c : cases) EXPECT_EQ(url_shown(c.url), c.shown) << c.url;
}

TEST(UrlShownTest, CredentialsInTheAddressNeverShowInAFailure) {
  // Port 9 (discard): nothing listens on the loopback there.
  try {
    http_request("GET", "http://user:secret@127.0.0.1:9/ml/datasets", {}, std::nullopt, TIMEOUT_S);
    FAIL() << "no failure";
  } catch (const ConnectError& e) {
    EXPECT_THAT(e.what(), HasSubstr("(http://***@127.0.0.1:9/ml/datasets)"));
    EXPECT_THAT(e.what(), Not(HasSubstr("secret")));
  }
  try {
    raise_for_refusal(HttpResponse{.status = 500, .body = "oops"}, "http://user:secret@127.0.0.1:9/ml/x");
    FAIL() << "no failure";
  } catch (const HTTPStatusError& e) {
    EXPECT_STREQ(e.what(), "HTTP status 500 for http://***@127.0.0.1:9/ml/x: oops");
  }
}

}  // namespace
}  // namespace nalto
