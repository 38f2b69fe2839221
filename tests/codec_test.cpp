// SPDX-License-Identifier: Apache-2.0
// Codecs, space URLs and choosing the space: what runs without a server.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvora/kelvora.h"
#include "remote/backend.h"

namespace {

using kelvora::Codec;
using kelvora::CodecError;
using kelvora::Space;
using kelvora::internal::parse_space_url;
using kelvora::internal::SpaceUrl;

// Trivially copyable, so it gets a codec without a specialization. It has no operator==, which is
// why the tests compare its fields one by one.
struct Point {
  int32_t x;
  double y;
};

// Not trivially copyable, so it has no codec unless given one.
struct Named {
  std::string text;
};

// Also trivially copyable, so the general codec would fit it too; that makes it a real check of
// precedence. The unnamed namespace closes after it because the specialization has to be declared
// in a namespace that encloses kelvora.
struct Celsius {
  double degrees;
};

}  // namespace

// A user's codec: takes precedence over the trivially-copyable one.
template <>
struct kelvora::Codec<Celsius> {
  static std::string type_name() { return "celsius"; }
  // std::to_string writes six decimals, so 21.5 becomes "21.500000". A value that needs more
  // decimals would not come back equal.
  static std::string encode(const Celsius& c) { return std::to_string(c.degrees); }
  static Celsius decode(const std::string& bytes) { return Celsius{std::stod(bytes)}; }
};

namespace {

// T is deduced from the argument, so the literal picks the codec: 1.5f tests float, -0.25 double,
// 'x' char. An error made alike in encode and decode cancels out here, so the byte order is
// checked separately against fixed bytes.
template <class T>
T round_trip(const T& value) {
  return Codec<T>::decode(Codec<T>::encode(value));
}

TEST(Codec, RoundTripsArithmeticStringsAndPlainStructs) {
  EXPECT_EQ(round_trip(-123456789), -123456789);
  EXPECT_EQ(round_trip(std::numeric_limits<uint64_t>::max()), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(round_trip(-0.25), -0.25);
  EXPECT_EQ(round_trip(1.5f), 1.5f);
  EXPECT_EQ(round_trip(true), true);
  EXPECT_EQ(round_trip('x'), 'x');
  // The explicit length 4 keeps the zero byte; built from the literal alone, the string would end
  // after "a".
  const std::string with_zeros("a\0b\xff", 4);
  EXPECT_EQ(round_trip(with_zeros), with_zeros);
  const Point p = round_trip(Point{-7, 2.5});
  EXPECT_EQ(p.x, -7);
  EXPECT_EQ(p.y, 2.5);
  EXPECT_EQ(round_trip(Celsius{21.5}).degrees, 21.5);

  // Fixed width, little-endian, the same on every host.
  EXPECT_EQ(Codec<int32_t>::encode(0x01020304), std::string("\x04\x03\x02\x01", 4));
}

TEST(Codec, TypeNamesTellWidthsAndKindsApart) {
  const std::vector<std::string> names = {
      Codec<int32_t>::type_name(), Codec<uint32_t>::type_name(), Codec<int64_t>::type_name(),
      Codec<float>::type_name(),   Codec<double>::type_name(),   Codec<std::string>::type_name(),
      Codec<Point>::type_name(),   Codec<char>::type_name(),     Codec<bool>::type_name()};
  // Compares each unordered pair once: nine names give 36 comparisons.
  for (size_t i = 0; i < names.size(); ++i) {
    for (size_t j = i + 1; j < names.size(); ++j)
      EXPECT_NE(names[i], names[j]);
  }
  // These pin the exact spelling; the loop above would pass with any distinct names.
  EXPECT_EQ(Codec<int32_t>::type_name(), "int32");
  EXPECT_EQ(Codec<double>::type_name(), "float64");
  EXPECT_EQ(Codec<Celsius>::type_name(), "celsius");
}

TEST(Codec, WrongLengthIsAClearError) {
  // Caught by hand rather than with EXPECT_THROW, because the message has to name both the
  // expected and the actual length.
  try {
    Codec<int64_t>::decode(std::string(3, 'x'));
    FAIL() << "decoded 3 bytes as an int64";
  } catch (const CodecError& e) {
    EXPECT_NE(std::string(e.what()).find("needs 8 bytes, got 3"), std::string::npos) << e.what();
  }
  EXPECT_THROW(Codec<Point>::decode(""), CodecError);
}

TEST(Codec, TraitTellsWhichTypesHaveOne) {
  static_assert(kelvora::has_codec_v<int>);
  static_assert(kelvora::has_codec_v<std::string>);
  static_assert(kelvora::has_codec_v<Point>);
  static_assert(kelvora::has_codec_v<Celsius>);
  static_assert(!kelvora::has_codec_v<Named>);
  static_assert(!kelvora::has_codec_v<std::vector<int>>);
  // long double is trivially copyable as well, so the trait must exclude it explicitly or by a
  // narrower rule.
  static_assert(!kelvora::has_codec_v<long double>);
  // The in-process space takes any type, with a codec or without.
  Space::getSpace()->write("no.codec", std::vector<int>{1, 2}, 0, 1.0f);
  Space::getSpace()->write("no.codec.either", Named{"x"}, 0, 1.0f);
}

// --- URLs ---

struct UrlCase {
  const char* url;
  SpaceUrl::Kind kind;
  // The host for tcp, without the brackets of an IPv6 address ("[::1]" gives "::1"), or the path
  // for a Unix socket.
  const char* host_or_path;
  int port;
  int db;
};

TEST(SpaceUrl, AcceptedForms) {
  const UrlCase cases[] = {
      {"local", SpaceUrl::Kind::local, "", 0, 0},
      {"redis://127.0.0.1:6379", SpaceUrl::Kind::tcp, "127.0.0.1", 6379, 0},
      {"redis://localhost:1/15", SpaceUrl::Kind::tcp, "localhost", 1, 15},
      {"redis://[::1]:65535/0", SpaceUrl::Kind::tcp, "::1", 65535, 0},
      {"redis+unix:///run/redis.sock", SpaceUrl::Kind::unix_socket, "/run/redis.sock", 0, 0},
      {"redis+unix:///tmp/x/r.sock?db=3", SpaceUrl::Kind::unix_socket, "/tmp/x/r.sock", 0, 3},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.url);
    const SpaceUrl url = parse_space_url(c.url);
    EXPECT_EQ(url.kind, c.kind);
    // Only the field that belongs to the parsed kind is compared; the local case goes through
    // host.
    EXPECT_EQ(url.kind == SpaceUrl::Kind::unix_socket ? url.path : url.host, c.host_or_path);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.db, c.db);
    // The text is kept exactly as given, including a "?db=3" suffix.
    EXPECT_EQ(url.text, c.url);
  }
}

TEST(SpaceUrl, MalformedOnesAreRefusedWithTheAcceptedForms) {
  // Several are near misses of accepted forms: ports 0 and 65536 lie just outside 1 to 65535, and
  // "63a9" starts with valid digits.
  const char* const cases[] = {
      "",
      "Local",
      "redis://",
      "redis://host",
      "redis://:6379",
      "redis://host:0",
      "redis://host:65536",
      "redis://host:63a9",
      "redis://host:6379/",
      "redis://host:6379/x",
      "redis://user@host",
      "redis+unix://",
      "redis+unix://relative.sock",
      "redis+unix:///tmp/",
      "redis+unix:///tmp/r.sock?db=",
      "redis+unix:///tmp/r.sock?database=1",
      "redis+unix:///tmp/r.sock?db=-1",
      "rediss://host:6379",
      "http://127.0.0.1:6379",
  };
  for (const char* url : cases) {
    SCOPED_TRACE(url);
    try {
      parse_space_url(url);
      // Not fatal, unlike FAIL(), so the remaining URLs are still tried.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(std::string("\"") + url + "\""), std::string::npos) << what;
      EXPECT_NE(what.find("redis+unix://[USER[:PASSWORD]@]/PATH[?db=N"), std::string::npos) << what;
    }
  }
}

// --- Choosing the space (each test runs in a process of its own) ---

TEST(ConfigureSpace, MalformedUrlChangesNothing) {
  EXPECT_THROW(Space::configure("redis://nowhere"), std::invalid_argument);
  Space::getSpace()->write("x", 1, 0, 1.0f);  // still the in-process space
  EXPECT_EQ(kelvora::internal::remote_backend, nullptr);
}

TEST(ConfigureSpace, AfterFirstUseIsRefused) {
  // The call alone fixes the choice for the process; after it even "local" is refused.
  Space::getSpace();
  try {
    Space::configure("local");
    FAIL() << "configure after first use was accepted";
  } catch (const std::logic_error& e) {
    // std::invalid_argument derives from std::logic_error, so the message is what tells this
    // refusal from that of a malformed URL.
    EXPECT_NE(std::string(e.what()).find("first use"), std::string::npos) << e.what();
  }
  EXPECT_EQ(kelvora::internal::remote_backend, nullptr);
}

// This test program is not linked with kelvora::redis.
TEST(ConfigureSpace, RedisWithoutTheBackendFailsAtFirstUseEveryTime) {
  // Configuring only records a well-formed URL; the missing backend shows when the space is first
  // requested.
  Space::configure("redis+unix:///nonexistent/redis.sock");
  // The second attempt shows that a failed creation leaves no space behind for the next caller to
  // receive.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      Space::getSpace();
      FAIL() << "the space was created without its backend";
    } catch (const std::logic_error& e) {
      EXPECT_NE(std::string(e.what()).find("not linked with kelvora::redis"), std::string::npos)
          << e.what();
    }
  }
  // Nothing was used, so the choice may still be changed.
  Space::configure("local");
  EXPECT_NE(Space::getSpace(), nullptr);
}

TEST(ConfigureSpace, EnvironmentChoosesUnlessConfigured) {
  // The last argument, 1, replaces a value inherited from the caller's environment.
  setenv("KELVORA_SPACE", "redis://127.0.0.1:6379", 1);
  EXPECT_THROW(Space::getSpace(), std::logic_error);
  // A different exception type now shows that the variable is read again after a failed attempt.
  setenv("KELVORA_SPACE", "redis:/bad", 1);
  EXPECT_THROW(Space::getSpace(), std::invalid_argument);
  Space::configure("local");  // overrides the environment
  EXPECT_NE(Space::getSpace(), nullptr);
  EXPECT_EQ(kelvora::internal::remote_backend, nullptr);
}

}  // namespace
