/*
 * Checks the SHA-256 and Base64 helpers against fixed vectors. Hashing is tested in one call and
 * in pieces, which must agree, and finishing must leave the object ready for a new message.
 * Decoding is strict: text that is not in canonical form is refused with a message naming the
 * first problem.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/base64.hpp"
#include "core/sha256.hpp"

namespace {

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string input;
    const char* hex;
  } const cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qn::sha256_hex(c.input), c.hex);
    // The same digest fed in uneven pieces.
    qn::Sha256 h;
    std::size_t pos = 0, step = 1;
    while (pos < c.input.size()) {
      h.update(std::string_view(c.input).substr(pos, step));
      pos += step;
      // Pieces grow as 1, 4, 13, 40, 121, so they start at offsets 0, 1, 5, 18, 58 and cross the
      // 64-byte block borders at odd places. substr shortens the last piece, and empty input gets
      // no update at all.
      step = step * 3 + 1;
    }
    EXPECT_EQ(h.finish_hex(), c.hex);
  }
}

TEST(Sha256, FinishStartsAfresh) {
  qn::Sha256 h;
  h.update("abc");
  h.finish();
  EXPECT_EQ(h.finish_hex(), qn::sha256_hex(""));
  h.update("abc");
  EXPECT_EQ(h.finish_hex(), qn::sha256_hex("abc"));
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(qn::base64_encode(plain), encoded);
    const auto back = qn::base64_decode(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(*back, plain);
  }
}

TEST(Base64, EveryByteRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Lengths 0, 37, 74 and so on up to 222 leave remainders 0, 1 and 2 modulo 3, which covers each
  // padding form.
  for (std::size_t len = 0; len <= all.size(); len += 37) {
    const std::string part = all.substr(all.size() - len);
    const std::string enc = qn::base64_encode(part);
    EXPECT_EQ(enc.size() % 4, 0u);
    const auto dec = qn::base64_decode(enc);
    ASSERT_TRUE(dec);
    EXPECT_EQ(*dec, part);
  }
  // The bits 11111011 11111111 split into 62, 63 and, filled up with two zeros, 60: the characters
  // +, / and 8, then one pad.
  EXPECT_EQ(qn::base64_encode("\xfb\xff"), "+/8=");
}

TEST(Base64, RefusesBadInput) {
  // The length is checked before the characters, so the newline shows up as length 5. In "Zh=="
  // the h is 33, binary 100001, whose low four bits belong to no byte and must be zero; the g of
  // "Zg==" is 100000 and passes.
  const std::pair<const char*, const char*> cases[] = {
      {"Zg=", "base64: invalid length 3"},
      {"Zm9v\n", "base64: invalid length 5"},
      {"Zm 9", "base64: invalid character at offset 2"},
      {"Zm9-", "base64: invalid character at offset 3"},
      {"Zm9_", "base64: invalid character at offset 3"},
      {"Zg==Zg==", "base64: misplaced padding at offset 2"},
      {"=Zg=", "base64: misplaced padding at offset 0"},
      {"Z===", "base64: misplaced padding at offset 1"},
      {"====", "base64: misplaced padding at offset 0"},
      {"Zh==", "base64: invalid trailing bits"},
      {"Zm9=", "base64: invalid trailing bits"},
  };
  for (const auto& [text, message] : cases) {
    const auto r = qn::base64_decode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, message) << text;
  }
}

}  // namespace
