/*
 * Checks the URL parser and the escaping and joining helpers by comparing whole strings, error
 * texts included. The parsing tests look at the single fields and then at String(), so a part that
 * is lost or rewritten on the way shows up in one or the other. The two join tests feed what they
 * built back into ParseRequestURI, which holds joining and parsing to the same idea of a host. The
 * tests share no state and can run in any order.
 */
#include "lib/url/url.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace tolvo::lib::url {
namespace {

TEST(Url, RequestURIKeepsTheRawParts) {
  struct Case {
    std::string text;
    std::string scheme, host, raw_path, path, query;
  };
  const Case cases[] = {
      {"https://vcd.example:8443/api/", "https", "vcd.example:8443", "/api/", "/api/", ""},
      {"HTTPS://H", "HTTPS", "H", "", "", ""},
      {"/api/org/1?a=b&c", "", "", "/api/org/1", "/api/org/1", "a=b&c"},
      {"https://h/a%20b#not-a-fragment", "https", "h", "/a%20b#not-a-fragment",
       "/a b#not-a-fragment", ""},
      {"http://[::1]:80/x", "http", "[::1]:80", "/x", "/x", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseRequestURI(c.text);
    // ASSERT leaves the test here, since the lines below dereference u.
    ASSERT_TRUE(u) << c.text << ": " << u.error().Text();
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->raw_path, c.raw_path) << c.text;
    EXPECT_EQ(u->path, c.path) << c.text;
    EXPECT_EQ(u->raw_query, c.query) << c.text;
    EXPECT_EQ(u->String(), c.text) << "never normalised";
  }
}

TEST(Url, RequestURIRefusals) {
  // The rows stop at different steps: the newline is caught before anything is split, ":foo" while
  // looking for the scheme, "api/x" for having neither a scheme nor a leading slash, ":8x" in the
  // authority and the bad escapes when the path is decoded. "%4" shows that an escape cut off by
  // the end of the text is quoted as far as it goes.
  const std::pair<std::string, std::string> cases[] = {
      {"", "parse \"\": empty url"},
      {"api/x", "parse \"api/x\": invalid URI for request"},
      {"https://h/a%zz", "parse \"https://h/a%zz\": invalid URL escape \"%zz\""},
      {"https://h/a%4", "parse \"https://h/a%4\": invalid URL escape \"%4\""},
      {"https://h:8x/", "parse \"https://h:8x/\": invalid port \":8x\" after host"},
      {"https://h/a\nb", "parse \"https://h/a\nb\": net/url: invalid control character in URL"},
      {":foo", "parse \":foo\": missing protocol scheme"},
  };
  for (const auto& [text, want] : cases) {
    auto u = ParseRequestURI(text);
    ASSERT_FALSE(u) << text;
    EXPECT_EQ(u.error().Text(), want);
  }
}

TEST(Url, GeneralParsingAllowsEmptyAndRelativeAndSplitsTheFragment) {
  // The empty text is refused by ParseRequestURI but is a valid reference here.
  auto empty = Parse("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->String(), "");
  auto rel = Parse("a/b?x#frag");
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->raw_path, "a/b");
  EXPECT_EQ(rel->fragment, "frag");
  EXPECT_EQ(rel->String(), "a/b?x#frag");
  // What follows "urn:" does not start with a slash, so it is kept whole in opaque.
  auto opaque = Parse("urn:vcloud:disk");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->opaque, "vcloud:disk");
  EXPECT_FALSE(Parse("1a:b"));  // a colon in the first segment of a relative path
}

TEST(Url, AppendPathQueryAndResolve) {
  auto u = ParseRequestURI("https://h/api/?old=1");
  ASSERT_TRUE(u);
  // The suffix is joined as it stands: "/api/" and "/versions" give a double slash, and the query
  // still comes after the path.
  u->AppendPath("/versions");
  EXPECT_EQ(u->String(), "https://h/api//versions?old=1");
  // An empty query drops the question mark too.
  EXPECT_EQ(u->WithQuery("").String(), "https://h/api//versions");
  EXPECT_EQ(u->WithQuery("a=b").String(), "https://h/api//versions?a=b");

  auto base = ParseRequestURI("https://h:1/api/org/x?q");
  ASSERT_TRUE(base);
  EXPECT_EQ(base->Resolve(*Parse("/other")).String(), "https://h:1/other");
  // A relative path replaces what follows the last slash of the base, here "x". The base's query
  // "q" is dropped because the reference has a path of its own.
  EXPECT_EQ(base->Resolve(*Parse("y")).String(), "https://h:1/api/org/y");
  // A reference with its own host takes only the scheme from the base, so port 1 is gone.
  EXPECT_EQ(base->Resolve(*Parse("//g/p")).String(), "https://g/p");
  EXPECT_EQ(base->Resolve(*Parse("http://e/")).Origin(), "http://e");
  EXPECT_EQ(base->Hostname(), "h");
  EXPECT_EQ(base->Port(), "1");
}

TEST(Url, FormEncoding) {
  EXPECT_EQ(QueryEscape("name==a b/é~"), "name%3D%3Da+b%2F%C3%A9~");
  // The pairs come out sorted by key, whatever order they were given in: "filter" before "type".
  EXPECT_EQ(EncodeQuery({{"type", "vm"}, {"filter", "name==a b"}}), "filter=name%3D%3Da+b&type=vm");
  EXPECT_EQ(EncodeQuery({{"recursive", "false"}, {"force", "true"}}), "force=true&recursive=false");
  EXPECT_EQ(EncodeQuery({}), "");
}

TEST(Url, PathEscaping) {
  // Unlike in a query, a space becomes "%20" here. The plus is escaped in both calls, and only the
  // slash depends on the flag.
  EXPECT_EQ(PathEscape("data/a b+c"), "data%2Fa%20b%2Bc");
  EXPECT_EQ(PathEscape("data/a b+c", true), "data/a%20b%2Bc");
  EXPECT_EQ(PathEscape("A-z_0.9~"), "A-z_0.9~");
  EXPECT_EQ(PathEscape("é?#%"), "%C3%A9%3F%23%25");
  EXPECT_EQ(PathEscape(""), "");
}

TEST(Url, JoinHostPortBracketsIPv6Only) {
  struct Row {
    const char* host;
    const char* want;
    const char* hostname;  // what a URL made of it names
  };
  const Row rows[] = {
      {"10.0.0.5", "10.0.0.5:443", "10.0.0.5"},
      {"master-1.example", "master-1.example:443", "master-1.example"},
      {"fd00::5", "[fd00::5]:443", "fd00::5"},
      {"fd00:0:0::5", "[fd00:0:0::5]:443", "fd00:0:0::5"},
      {"::ffff:10.0.0.5", "[::ffff:10.0.0.5]:443", "::ffff:10.0.0.5"},
      {"::", "[::]:443", "::"},
      {"[fd00::5]", "[fd00::5]:443", "fd00::5"},  // already bracketed
  };
  for (const Row& r : rows) {
    EXPECT_EQ(JoinHostPort(r.host, 443), r.want) << r.host;
    // The overload that takes the port as text must agree with the numeric one.
    EXPECT_EQ(JoinHostPort(r.host, "443"), r.want) << r.host;
    auto u = ParseRequestURI(std::string("https://") + JoinHostPort(r.host, 443) + "/healthz");
    ASSERT_TRUE(u) << r.host << ": " << u.error().Text();
    EXPECT_EQ(u->Hostname(), r.hostname) << r.host;
    EXPECT_EQ(u->Port(), "443") << r.host;
  }
  // The hand-made join this replaces is ambiguous: "fd00::5:443" is itself an IPv6 address.
  unsigned char addr[16];
  EXPECT_EQ(1, inet_pton(AF_INET6, "fd00::5:443", addr));
}

// A zone in a URL is written "%25zone" (RFC 6874): Go's url.Parse, among others, refuses a bare
// '%' there. A dial address or a flag that takes a bare address keeps the zone as it is.
TEST(Url, JoinURLHostPortEscapesTheZone) {
  struct Row {
    const char* host;
    const char* url_join;   // JoinURLHostPort
    const char* dial_join;  // JoinHostPort
  };
  const Row rows[] = {
      {"fe80::11%eth0", "[fe80::11%25eth0]:443", "[fe80::11%eth0]:443"},
      {"fe80::11%25eth0", "[fe80::11%25eth0]:443", "[fe80::11%25eth0]:443"},  // already escaped
      {"[fe80::11%eth0]", "[fe80::11%25eth0]:443", "[fe80::11%eth0]:443"},
      {"fd00::5", "[fd00::5]:443", "[fd00::5]:443"},
      {"10.0.0.5", "10.0.0.5:443", "10.0.0.5:443"},
      {"master-1.example", "master-1.example:443", "master-1.example:443"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(JoinURLHostPort(r.host, 443), r.url_join) << r.host;
    EXPECT_EQ(JoinURLHostPort(r.host, "443"), r.url_join) << r.host;
    EXPECT_EQ(JoinHostPort(r.host, 443), r.dial_join) << r.host;
    // The URL made with it decodes back to the address with its zone.
    const std::string url = std::string("https://") + JoinURLHostPort(r.host, 443) + "/healthz";
    auto u = ParseRequestURI(url);
    ASSERT_TRUE(u) << url;
    // Hostname removes the brackets but decodes nothing, so "fe80::11%25eth0" still needs
    // unescaping to give "fe80::11%eth0".
    auto host = PathUnescape(u->Hostname());
    ASSERT_TRUE(host) << url;
    std::string bare = r.host;
    // The expected address is derived from the row: brackets are cut off first, then the "25"
    // after the percent sign, so all three spellings of the zone come down to "fe80::11%eth0".
    if (bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
    if (const size_t z = bare.find("%25"); z != std::string::npos) bare.erase(z + 1, 2);
    EXPECT_EQ(*host, bare) << url;
  }
}

}  // namespace
}  // namespace tolvo::lib::url
