#include "lib/errors/errors.h"
#include "lib/errors/fatal.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace tolvo::lib::errors {
namespace {

TEST(Error, EmptyAndPlain) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Text(), "");
  Error e = Error::New("boom");
  EXPECT_TRUE(e);
  EXPECT_EQ(e.Text(), "boom");
  EXPECT_EQ(e.Verbose(), "boom");
}

TEST(Error, WrapPrintsLikeGo) {
  Error cause = Error::New("disk full");
  Error w = Error::Wrap(cause, "Cannot write");
  EXPECT_EQ(w.Text(), "Cannot write: disk full");
  // %+v: the cause, then the message and the stack of the wrapping point.
  const std::string v = w.Verbose();
  EXPECT_EQ(v.rfind("disk full\nCannot write\n", 0), 0u) << v;
  EXPECT_GT(v.size(), std::string("disk full\nCannot write\n").size());
  EXPECT_FALSE(Error::Wrap(Error(), "x"));
  EXPECT_TRUE(Error::Wrap(cause, "x").Root().SameAs(cause));
}

__attribute__((noinline)) Error FailHere() { return Error::WithStack("failed here"); }

// A stack prints as source frames: the function, then its file and line; never an address, and
// Stack() holds no message. The stack where the error arose (the deepest captured) is the one
// printed, not the wrapping points'.
TEST(Error, StacksPrintSourceFramesWithoutAddresses) {
  const Error inner = FailHere();
  const Error outer = Error::Wrap(Error::Wrap(inner, "middle"), "outer");
  const std::string stack = outer.Stack();
  EXPECT_EQ(stack, inner.Stack());
  ASSERT_FALSE(stack.empty());
  EXPECT_EQ(stack.find("failed here"), std::string::npos) << stack;
  EXPECT_EQ(stack.find("middle"), std::string::npos) << stack;
  EXPECT_EQ(stack.find("0x"), std::string::npos) << stack;
  EXPECT_EQ(stack.find("+0x"), std::string::npos) << stack;
  EXPECT_NE(stack.find("FailHere"), std::string::npos) << stack;
#if TOLVO_HAVE_LIBBACKTRACE
  EXPECT_NE(stack.find("errors_test.cpp:"), std::string::npos) << stack;
#endif
  EXPECT_EQ(outer.Verbose().find("0x"), std::string::npos) << outer.Verbose();
  EXPECT_EQ(Error::New("plain").Stack(), "");
  // A fatal end says the text once, then the stack alone; without a captured stack, the
  // caller's.
  EXPECT_EQ(FatalText(outer), "outer: middle: failed here\ncall stack:" + stack);
  EXPECT_EQ(FatalText(outer, false), "call stack:" + stack);
  const std::string here = FatalText(Error::New("plain"));
  EXPECT_TRUE(here.starts_with("plain\ncall stack:\n")) << here;
  EXPECT_NE(here.find("StacksPrintSourceFramesWithoutAddresses"), std::string::npos) << here;
  EXPECT_EQ(here.find("0x"), std::string::npos) << here;
  EXPECT_TRUE(FatalText(Error()).starts_with("fatal error\ncall stack:")) << FatalText(Error());
}

TEST(Error, KindsFollowCauses) {
  Error nx = Error::FromErrno(ENOENT, "open", "/nope");
  EXPECT_EQ(nx.Text(), "open /nope: no such file or directory");
  EXPECT_TRUE(nx.IsNotExist());
  EXPECT_FALSE(nx.IsPermission());
  Error w = Error::Wrap(nx, "Cannot read");
  EXPECT_TRUE(w.IsNotExist());
  EXPECT_TRUE(nx.IsHere(kNotExist));
  EXPECT_FALSE(w.IsHere(kNotExist));
  EXPECT_EQ(w.Errno(), ENOENT);
  EXPECT_TRUE(Error::FromErrno(EACCES, "open", "/x").IsPermission());
  EXPECT_TRUE(Error::New("t").WithKind(kTimeout).IsTimeout());
  EXPECT_EQ(Error::New("exit status 3").WithCode(3).Code(), 3);
}

TEST(Error, ListQuotesMembers) {
  Error l = Error::List({Error::New("a"), Error::New("b \"q\"")});
  EXPECT_TRUE(l.IsList());
  EXPECT_EQ(l.Members().size(), 2u);
  EXPECT_EQ(l.Text(), R"(["a","b \"q\""])");
}

}  // namespace
}  // namespace tolvo::lib::errors
